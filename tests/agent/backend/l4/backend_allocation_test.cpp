// The data path allocates nothing per player packet of a flow it already knows: a UDP datagram
// goes straight to its game-server socket, and a TCP segment's copy for the stack's queue reuses
// a buffer, also while the queue is drained.

#include <gtest/gtest.h>

#include <vector>

#include "agent/backend/l4/backend.hpp"
#include "agent/backend/l4/data_path_world.hpp"
#include "testkit/alloc_counter.hpp"

namespace veskaloom::backend::l4 {
namespace {

using namespace test;

constexpr u64 k_udp_tunnel = 1;
constexpr u64 k_tcp_tunnel = 2;
constexpr std::size_t k_flows = 8;
constexpr std::size_t k_packets = 4 * k_max_rx_packets;
const Ipv4Address k_public{198, 51, 100, 2};
const Ipv4Endpoint k_udp_public{k_public, 20000};
const Ipv4Endpoint k_tcp_public{k_public, 30000};

datapath::TunnelTable tunnel_table() {
    datapath::TunnelTable table;
    table.set_session_records({endpoint(k_udp_tunnel, proto::k_ip_protocol_udp, k_udp_public.port),
                               endpoint(k_tcp_tunnel, proto::k_ip_protocol_tcp, k_tcp_public.port)},
                              {pool_address(k_public)});
    table.set_local_setting(k_udp_tunnel, local_setting("127.0.0.1", 20000, Ipv4Address(127, 0, 0, 1)));
    table.set_local_setting(k_tcp_tunnel, local_setting("127.0.0.1", 30000, Ipv4Address(127, 0, 0, 1)));
    return table;
}

Ipv4Endpoint player(std::size_t i) { return {{203, 0, 113, 7}, static_cast<u16>(10000 + i)}; }

struct LiveFlows {
    LiveFlows() : backend(tunnel_table(), L4Limits{}, 7, servers) {
        const ByteBuffer payload(100, 0x5a);
        for (std::size_t i = 0; i < k_flows; ++i) {
            udp_packets.push_back(udp_packet(player(i), k_udp_public, payload));
            tcp_packets.push_back(
                tcp_packet(player(i), k_tcp_public, packet::tcp_flag::ack, payload, 1001, 1));
            (void)backend.handle_link_packet(now, 1, udp_packets.back());
            open_connection(syn_packet(player(i), k_tcp_public));
        }
        backend.poll(now);
        backend.clear_out_queue();
    }

    // The first SYN waits for the guard's probe; once the target answered it passes.
    void open_connection(const ByteBuffer& syn) {
        if (backend.handle_link_packet(now, 1, syn) != datapath::PlayerDropReason::waiting) return;
        for (const guard::GuardTarget& target : backend.target_guard().take_probe_requests())
            for (const guard::WaitingPacket& waiting :
                 backend.target_guard()
                     .record_probe_outcome(now, target, guard::ProbeOutcome::answering)
                     .packets)
                (void)backend.handle_link_packet(now, waiting.pop_id, waiting.packet);
    }

    // Sends `count` packets round the flows, draining the stack's queue whenever it is full (what
    // reached the game servers is let go, keeping its room), and gives how many were dropped.
    u64 send(const std::vector<ByteBuffer>& packets, std::size_t count) {
        u64 dropped = 0;
        for (std::size_t i = 0; i < count; ++i) {
            dropped += backend.handle_link_packet(now, 1, packets[i % packets.size()]).has_value();
            if (backend.rx_queue().size() == k_max_rx_packets) {
                backend.poll(now);
                backend.clear_out_queue();
                for (const auto& server : servers.servers) server->to_server.clear();
            }
        }
        return dropped;
    }

    RecordingGameServers servers;
    L4Backend backend;
    u64 now = 1000;
    std::vector<ByteBuffer> udp_packets;
    std::vector<ByteBuffer> tcp_packets;
};

TEST(DataPathAllocations, NoneForUdpPacketsOfLiveFlows) {
    LiveFlows flows;
    ASSERT_EQ(flows.backend.udp_flow_count(), k_flows);
    const u64 sends = flows.servers.sends;

    const veskaloom::test::AllocationScope allocations;
    const u64 dropped = flows.send(flows.udp_packets, k_packets);
    EXPECT_EQ(allocations.count(), 0u);
    EXPECT_EQ(dropped, 0u);
    EXPECT_EQ(flows.servers.sends - sends, k_packets);
}

TEST(DataPathAllocations, NoneForTcpPacketsOfLiveConnections) {
    LiveFlows flows;
    ASSERT_EQ(flows.backend.tcp_connection_count(), k_flows);
    // Two rounds of the queue first, so that the stack's buffers have grown before counting.
    ASSERT_EQ(flows.send(flows.tcp_packets, 2 * k_max_rx_packets), 0u);

    const veskaloom::test::AllocationScope allocations;
    const u64 dropped = flows.send(flows.tcp_packets, k_packets);
    EXPECT_EQ(allocations.count(), 0u);
    EXPECT_EQ(dropped, 0u);
}

}  // namespace
}  // namespace veskaloom::backend::l4
