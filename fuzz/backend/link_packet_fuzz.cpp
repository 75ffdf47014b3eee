// Arbitrary player packets, and the owner's calls between them, against a backend whose tunnel
// table holds every kind of tunnel. The input is a script: raw packets; packets aimed at a
// tunnel's public endpoint from one of a few players (TCP or UDP, any flags and payload); time
// passing with sweeps; probe outcomes for the guard's requests, whose returned packets are fed
// back; bans; forgetting tunnels; polls of the stack; game-server connects that succeed or fail,
// and game servers that send or end. After every step the counters must add up: each packet is
// either taken or counted under exactly one reason, every socket the backend opened is tracked
// or closed, no cap is exceeded, and what goes to the links is well-formed TCP or UDP.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "agent/backend/l4/backend.hpp"
#include "agent/backend/l4/data_path_world.hpp"
#include "fuzzkit/script.hpp"

using namespace veskaloom;
using namespace veskaloom::backend::l4;
using namespace veskaloom::backend::l4::test;
using veskaloom::fuzzing::Script;

namespace {

constexpr u8 k_tcp = proto::k_ip_protocol_tcp;
constexpr u8 k_udp = proto::k_ip_protocol_udp;
const Ipv4Address k_public{198, 51, 100, 2};
const std::array<Ipv4Endpoint, 6> k_endpoints{{
    {k_public, 27015},  // UDP with a PROXY header, first of two ports
    {k_public, 30000},  // hostname-routed TCP
    {k_public, 7777},   // guarded TCP
    {k_public, 19132},  // Bedrock UDP
    {k_public, 40000},  // UDP without a target
    {k_public, 27020},  // UDP without a PROXY header
}};
const std::array<Ipv4Address, 4> k_players{
    {{203, 0, 113, 7}, {203, 0, 113, 8}, {127, 0, 0, 1}, {0, 0, 0, 0}}};

datapath::TunnelTable populated_table() {
    datapath::TunnelTable table(5000);
    table.set_session_records(
        {endpoint(7, k_udp, 27015, 2), endpoint(8, k_udp, 27020), hostname_endpoint(9, 25565, 30000),
         endpoint(11, k_tcp, 7777, 1, "terraria"), endpoint(12, k_udp, 40000),
         endpoint(13, k_udp, 19132, 1, "minecraft-bedrock")},
        {pool_address(k_public)});
    auto with_proxy = local_setting("127.0.0.1", 27015, Ipv4Address(127, 0, 0, 1));
    with_proxy.proxy_protocol_udp = config::UdpProxyProtocol::v2;
    table.set_local_setting(7, with_proxy);
    table.set_local_setting(8, local_setting("127.0.0.1", 27020, Ipv4Address(127, 0, 0, 1)));
    table.set_local_setting(9, local_setting("localhost", 25565, Ipv4Address(127, 0, 0, 1)));
    table.set_local_ipv4(Ipv4Address(192, 168, 1, 20));
    return table;
}

void check(bool holds) {
    if (!holds) std::abort();
}

struct Fuzzer {
    RecordingGameServers servers;
    L4Limits limits = [] {
        L4Limits l;
        l.max_udp_flows_per_tunnel = 8;
        l.max_tcp_per_tunnel = 8;
        l.max_tcp_per_player = 4;
        l.tcp_buffer_budget = 4 * 1048576;
        return l;
    }();
    L4Backend backend{populated_table(), limits, 1, servers};
    u64 now = 1;
    u64 handled = 0;

    void handle(u16 pop_id, ByteView packet) {
        const u64 drops_before = backend.drops().total();
        const auto result = backend.handle_link_packet(now, pop_id, packet);
        ++handled;
        check(backend.drops().total() == drops_before + (result ? 1 : 0));
        check_invariants();
    }

    void check_invariants() {
        check(backend.counters().packets_in <= handled);
        check(backend.flows().size() <= datapath::FlowTable::k_max_flows);
        check(backend.udp_flow_count() == servers.open_flows.size());
        check(backend.counters().tcp_buffer_bytes <= limits.tcp_buffer_budget);
        check(backend.target_guard().waiting_total() <= guard::TargetGuard::k_max_waiting);
        check(backend.rx_queue().size() <= k_max_rx_packets);
        for (const OutgoingPacket& out : backend.out_queue()) {
            const auto view = packet::parse_ipv4_packet(out.packet);
            check(view && (view->is_tcp() || view->is_udp()) && out.packet.size() <= 1444);
        }
        backend.clear_out_queue();
    }

    // The oldest connect still waiting ends, connected or refused.
    void finish_connect(bool connected) {
        if (next_connect >= servers.connects.size()) return;
        const u64 id = servers.connects[next_connect++].connection_id;
        ConnectResult result{id, platform::UniqueFd()};
        if (!connected) result.stream = Error("Connection refused", ErrorKind::connection_refused);
        backend.finish_game_server_connect(now, std::move(result));
        check_invariants();
    }

    std::size_t next_connect = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Fuzzer fuzzer;
    L4Backend& backend = fuzzer.backend;
    Script script(data, size);
    for (int steps = 0; !script.done() && steps < 2048; ++steps) {
        const u8 op = script.byte();
        switch (op % 9) {
            case 0: fuzzer.handle(script.byte(), script.bytes(script.u16be() % 1600)); break;
            case 1:
            case 2: {
                const Ipv4Endpoint to = k_endpoints[script.byte() % k_endpoints.size()];
                const Ipv4Endpoint from{k_players[script.byte() % k_players.size()], script.u16be()};
                const u8 flags = script.byte();
                const ByteView payload = script.bytes(script.byte());
                const ByteBuffer packet =
                    op % 9 == 1 ? udp_packet(from, to, payload) : tcp_packet(from, to, flags, payload);
                fuzzer.handle(static_cast<u16>(op >> 4), packet);
                break;
            }
            case 3:
                fuzzer.now += script.u16be();
                backend.sweep(fuzzer.now);
                backend.poll(fuzzer.now);
                fuzzer.check_invariants();
                check(backend.udp_flow_count() <= backend.flows().size());
                break;
            case 4: {
                const auto outcome = static_cast<guard::ProbeOutcome>(script.byte() % 4);
                for (const guard::GuardTarget& target : backend.target_guard().take_probe_requests())
                    for (const guard::WaitingPacket& waiting :
                         backend.target_guard().record_probe_outcome(fuzzer.now, target, outcome).packets)
                        fuzzer.handle(waiting.pop_id, waiting.packet);
                break;
            }
            case 5: {
                std::vector<BannedPlayer> banned;
                if ((op & 0x80) != 0) {
                    const u64 tunnel = script.byte() % 14u;
                    banned.push_back({tunnel, k_players[script.byte() % 2u]});
                }
                backend.set_banned_players(banned);
                fuzzer.check_invariants();
                break;
            }
            case 6: {
                const std::vector<u64> tunnels{static_cast<u64>(script.byte() % 14)};
                backend.forget_tunnel_flows(tunnels);
                fuzzer.check_invariants();
                check(backend.udp_flow_count() <= backend.flows().size());
                break;
            }
            case 7: fuzzer.finish_connect((op & 0x80) != 0); break;
            case 8: {
                // A bridged game server sends bytes, or ends; the next poll moves them.
                if (fuzzer.servers.servers.empty()) break;
                MemoryServer& server = *fuzzer.servers.servers[script.byte() % fuzzer.servers.servers.size()];
                if ((op & 0x80) != 0)
                    server.server_ended = true;
                else
                    server.send_from_server(script.bytes(script.u16be() % 4096));
                backend.poll(fuzzer.now);
                fuzzer.check_invariants();
                break;
            }
        }
    }
    return 0;
}
