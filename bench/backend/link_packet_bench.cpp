// handle_link_packet with 64 tunnels (32 UDP, half of them with a PROXY v2 header, and 32 guarded
// TCP) and 10,000 live flows (5,000 of each), fed packets of known flows: the data path's
// per-packet cost in packets per second on one core, and its heap allocations per packet (the
// UDP path should make none, nor should a TCP packet, whose copy for the stack's queue reuses a
// buffer).

#include <benchmark/benchmark.h>

#include <vector>

#include "agent/backend/l4/backend.hpp"
#include "agent/backend/l4/data_path_world.hpp"
#include "testkit/alloc_counter.hpp"

namespace {

using namespace veskaloom;
using namespace veskaloom::backend::l4;
using namespace veskaloom::backend::l4::test;

constexpr u64 k_tunnels_per_protocol = 32;
constexpr std::size_t k_flows_per_protocol = 5000;
constexpr u16 k_first_udp_port = 20000;
constexpr u16 k_first_tcp_port = 30000;
const Ipv4Address k_public{198, 51, 100, 2};

struct World {
    RecordingGameServers servers;
    std::unique_ptr<L4Backend> backend;
    std::vector<ByteBuffer> udp_packets;
    std::vector<ByteBuffer> tcp_packets;
    u64 now = 1000;

    World() {
        datapath::TunnelTable table;
        std::vector<proto::EndpointRecord> endpoints;
        for (u64 i = 0; i < k_tunnels_per_protocol; ++i) {
            const u16 udp_port = static_cast<u16>(k_first_udp_port + i);
            const u16 tcp_port = static_cast<u16>(k_first_tcp_port + i);
            endpoints.push_back(endpoint(i + 1, proto::k_ip_protocol_udp, udp_port));
            endpoints.push_back(endpoint(i + 101, proto::k_ip_protocol_tcp, tcp_port));
            auto udp = local_setting("127.0.0.1", udp_port, Ipv4Address(127, 0, 0, 1));
            if (i % 2 == 1) udp.proxy_protocol_udp = config::UdpProxyProtocol::v2;
            table.set_local_setting(i + 1, udp);
            table.set_local_setting(i + 101, local_setting("127.0.0.1", tcp_port, Ipv4Address(127, 0, 0, 1)));
        }
        table.set_session_records(std::move(endpoints), {pool_address(k_public)});
        L4Limits limits;
        limits.tcp_buffer_budget = u64{1} << 40;  // only accounting: no buffers are made here
        backend = create_l4_backend(std::move(table), limits, 7, servers);

        const ByteBuffer payload(100, 0x5a);
        for (std::size_t i = 0; i < k_flows_per_protocol; ++i) {
            // 64 flows per player address, spread over the tunnels.
            const Ipv4Endpoint player{Ipv4Address((u32{203} << 24) + static_cast<u32>(i / 64)),
                                      static_cast<u16>(10000 + i % 64)};
            const u16 tunnel = static_cast<u16>(i % k_tunnels_per_protocol);
            const Ipv4Endpoint udp_to{k_public, static_cast<u16>(k_first_udp_port + tunnel)};
            const Ipv4Endpoint tcp_to{k_public, static_cast<u16>(k_first_tcp_port + tunnel)};
            udp_packets.push_back(udp_packet(player, udp_to, payload));
            tcp_packets.push_back(tcp_packet(player, tcp_to, packet::tcp_flag::ack, payload, 1001, 1));
            (void)backend->handle_link_packet(now, 1, udp_packets.back());
            open_guarded_connection(syn_packet(player, tcp_to));
        }
        backend->poll(now);
        backend->clear_out_queue();
    }

    // The first SYN waits for the guard's probe; once the target answered it passes.
    void open_guarded_connection(const ByteBuffer& syn) {
        if (backend->handle_link_packet(now, 1, syn) != datapath::PlayerDropReason::waiting) return;
        for (const guard::GuardTarget& target : backend->target_guard().take_probe_requests())
            for (const guard::WaitingPacket& waiting :
                 backend->target_guard()
                     .record_probe_outcome(now, target, guard::ProbeOutcome::answering)
                     .packets)
                (void)backend->handle_link_packet(now, waiting.pop_id, waiting.packet);
    }

    bool ready() const {
        return backend->flows().size() == 2 * k_flows_per_protocol &&
               backend->udp_flow_count() == k_flows_per_protocol &&
               backend->tcp_connection_count() == k_flows_per_protocol;
    }
};

void run(benchmark::State& state, const std::vector<ByteBuffer>& packets, World& world, bool drain_rx) {
    if (!world.ready()) {
        state.SkipWithError("the flows were not all set up");
        return;
    }
    std::size_t next = 0;
    u64 dropped = 0;
    auto handle_next = [&] {
        dropped += world.backend->handle_link_packet(world.now, 1, packets[next]).has_value();
        if (++next == packets.size()) next = 0;
        if (drain_rx && world.backend->rx_queue().size() == k_max_rx_packets) {
            world.backend->poll(world.now);
            world.backend->clear_out_queue();
        }
    };
    for (auto _ : state) handle_next();
    state.SetItemsProcessed(state.iterations());
    // Counted outside the timed loop, where nothing but the data path runs.
    constexpr int k_counted = 100000;
    const veskaloom::test::AllocationScope allocations;
    for (int i = 0; i < k_counted; ++i) handle_next();
    state.counters["allocs_per_packet"] = static_cast<double>(allocations.count()) / k_counted;
    state.counters["dropped"] = static_cast<double>(dropped);
}

void BM_UdpPacketsOfLiveFlows(benchmark::State& state) {
    World world;
    run(state, world.udp_packets, world, false);
}
BENCHMARK(BM_UdpPacketsOfLiveFlows);

void BM_TcpPacketsOfLiveFlows(benchmark::State& state) {
    World world;
    run(state, world.tcp_packets, world, true);
}
BENCHMARK(BM_TcpPacketsOfLiveFlows);

}  // namespace

BENCHMARK_MAIN();
