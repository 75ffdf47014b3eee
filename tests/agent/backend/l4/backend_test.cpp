/*
 * Feeds hand-built IPv4 packets to an L4Backend and checks what comes of each: a drop reason or
 * none, packets queued for the player's link or for the TCP stack, and requests to open or close
 * game-server sockets. A World joins the backend to recording game servers and a clock that moves
 * only when a test moves it, so idle times are exact. UDP payloads go straight to a recorded
 * socket, while TCP segments wait in the receive queue for a poll. For a guarded target the test
 * itself must take the probe request, record an outcome and send the waiting packet again.
 */
#include "agent/backend/l4/backend.hpp"

#include <gtest/gtest.h>

#include "agent/backend/l4/data_path_world.hpp"
#include "netstack/stackkit/segments.hpp"
#include "testkit/log_capture.hpp"

namespace veskaloom::backend::l4 {
namespace {

using datapath::PlayerDropReason;
using namespace test;

constexpr u8 k_tcp = proto::k_ip_protocol_tcp;
constexpr u8 k_udp = proto::k_ip_protocol_udp;
const Ipv4Address k_public{198, 51, 100, 2};
const Ipv4Endpoint k_player{{203, 0, 113, 7}, 51000};
const Ipv4Endpoint k_udp_public{k_public, 27015};  // tunnel 7, UDP, game server 127.0.0.1:27015
const Ipv4Endpoint k_tcp_public{k_public, 30000};  // tunnel 9, hostname-routed TCP, 127.0.0.1:25565
const Ipv4Endpoint k_guarded{k_public, 7777};      // tunnel 11, port-routed TCP, 127.0.0.1:7777
const Ipv4Endpoint k_no_target{k_public, 40000};   // tunnel 12, UDP, no target and no game's port
const Ipv4Endpoint k_bedrock{k_public, 19132};     // tunnel 13, UDP, Minecraft: Bedrock

datapath::TunnelTable tunnel_table() {
    datapath::TunnelTable table;
    table.set_session_records({endpoint(7, k_udp, 27015), hostname_endpoint(9, 25565, 30000),
                               endpoint(11, k_tcp, 7777, 1, "terraria"), endpoint(12, k_udp, 40000),
                               endpoint(13, k_udp, 19132, 1, "minecraft-bedrock")},
                              {pool_address(k_public)});
    table.set_local_setting(7, local_setting("127.0.0.1", 27015, Ipv4Address(127, 0, 0, 1)));
    // The public port 30000 and the local port 25565 differ, so a connect request that carried the
    // public port to the game server would fail the tests.
    table.set_local_setting(9, local_setting("localhost", 25565, Ipv4Address(127, 0, 0, 1)));
    return table;
}

struct World {
    explicit World(L4Limits limits = {}) : backend(tunnel_table(), std::move(limits), 42, servers) {}

    // An empty result means the backend took the packet. The pop id is the link the packet came in
    // on, and answers such as resets must leave with the same id.
    std::optional<PlayerDropReason> send(ByteView packet, u16 pop_id = 3) {
        return backend.handle_link_packet(now, pop_id, packet);
    }
    // A reason without a counter reads as 0, so tests can compare with plain numbers.
    u64 drops(PlayerDropReason reason) const { return backend.drops().get(reason).value_or(0); }
    // Copies the packets before clearing, because the queue belongs to the backend. A second call
    // gives only what was queued since the first.
    std::vector<OutgoingPacket> take_out() {
        std::vector<OutgoingPacket> out(backend.out_queue().begin(), backend.out_queue().end());
        backend.clear_out_queue();
        return out;
    }

    // Must stay above the backend: members are built in order of declaration and destroyed in
    // reverse, so the servers exist before the backend's constructor gets them and outlive it.
    RecordingGameServers servers;
    L4Backend backend;
    // Milliseconds, passed to the backend by hand. It starts above zero, so a flow's last_seen of
    // 1000 can be told from one that was never set.
    u64 now = 1000;
};

// Overwrites bytes 6 and 7 of the IPv4 header, which hold the flags and the fragment offset.
// 0x2000 is "more fragments" at offset 0, and 0x0010 is offset 16 in units of 8 bytes, so 128
// bytes into the datagram with no more to follow. Both halves of the test are needed: a first
// fragment has offset 0 and a last one has no flag. The header checksum is left as it was.
ByteBuffer with_fragment_bits(ByteBuffer packet, u16 bits) {
    store_be16(packet.data() + 6, bits);
    return packet;
}

struct DropCase {
    std::string name;
    ByteBuffer packet;
    PlayerDropReason reason;
};

TEST(HandleLinkPacket, DropsAndCountsWhatItCannotTake) {
    const ByteBuffer payload{1, 2, 3};
    const std::vector<DropCase> cases{
        {"empty", {}, PlayerDropReason::malformed},
        {"not_ipv4", ByteBuffer(28, 0x60), PlayerDropReason::malformed},
        {"icmp", netstack::test::make_ipv4_packet(1, payload), PlayerDropReason::not_tcp_udp},
        {"first_fragment", with_fragment_bits(udp_packet(k_player, k_udp_public, payload), 0x2000),
         PlayerDropReason::fragment},
        {"later_fragment", with_fragment_bits(udp_packet(k_player, k_udp_public, payload), 0x0010),
         PlayerDropReason::fragment},
        {"unknown_port", udp_packet(k_player, {k_public, 1}, payload), PlayerDropReason::no_endpoint},
        {"unknown_address", udp_packet(k_player, {{198, 51, 100, 3}, 27015}, payload),
         PlayerDropReason::no_endpoint},
        {"no_target", udp_packet(k_player, k_no_target, payload), PlayerDropReason::no_local_target},
        {"loopback_player", udp_packet({{127, 0, 0, 5}, 5000}, k_udp_public, payload),
         PlayerDropReason::malformed},
        {"broadcast_player", udp_packet({{255, 255, 255, 255}, 5000}, k_udp_public, payload),
         PlayerDropReason::malformed},
        {"multicast_player", syn_packet({{224, 0, 0, 9}, 5000}, k_tcp_public), PlayerDropReason::malformed},
        {"port_zero", syn_packet({k_player.address, 0}, k_tcp_public), PlayerDropReason::malformed},
    };
    // Each case gets its own World, so a total of 1 together with 1 for the expected reason shows
    // that no second reason was counted. The empty out queue also shows that the malformed SYNs
    // are not answered with a reset.
    for (const DropCase& c : cases) {
        SCOPED_TRACE(c.name);
        World world;
        EXPECT_EQ(world.send(c.packet), c.reason);
        EXPECT_EQ(world.drops(c.reason), 1u);
        EXPECT_EQ(world.backend.drops().total(), 1u);
        EXPECT_TRUE(world.take_out().empty());
        EXPECT_EQ(world.servers.sends, 0u);
        EXPECT_TRUE(world.backend.rx_queue().empty());
    }
}

TEST(HandleLinkPacket, BannedTcpPlayerGetsAResetOnItsLinkAndUdpIsOnlyCounted) {
    World world;
    // A ban is a pair of tunnel and address, so the player is listed once for the TCP tunnel and
    // once for the UDP tunnel.
    const std::vector<BannedPlayer> banned{{9, k_player.address}, {7, k_player.address}};
    world.backend.set_banned_players(banned);

    const ByteBuffer syn = syn_packet(k_player, k_tcp_public);
    EXPECT_EQ(world.send(syn, 101), PlayerDropReason::banned);
    const auto out = world.take_out();
    ASSERT_EQ(out.size(), 1u);
    // The reset has to leave by link 101, where the SYN came in, and not by the default link of
    // send.
    EXPECT_EQ(out[0].pop_id, 101);
    const auto reset = packet::parse_ipv4_packet(out[0].packet);
    ASSERT_TRUE(reset);
    // The SYN carried no acknowledgement, so the reset must acknowledge it (RST with ACK) for the
    // player's system to accept it.
    EXPECT_EQ(reset->tcp_flags, packet::tcp_flag::rst | packet::tcp_flag::ack);
    EXPECT_EQ(reset->destination_endpoint(), k_player);

    const ByteBuffer datagram = udp_packet(k_player, k_udp_public, ByteBuffer{1});
    EXPECT_EQ(world.send(datagram), PlayerDropReason::banned);
    EXPECT_TRUE(world.take_out().empty());
    EXPECT_EQ(world.drops(PlayerDropReason::banned), 2u);
    // Another player of the same tunnel is served.
    EXPECT_EQ(world.send(udp_packet({{203, 0, 113, 8}, 1}, k_udp_public, ByteBuffer{1})), std::nullopt);
}

TEST(HandleLinkPacket, FirstSynToAGuardedTargetWaitsForTheProbeThenPasses) {
    World world;
    const ByteBuffer syn = syn_packet(k_player, k_guarded);
    // Waiting is reported as a drop reason although the guard keeps a copy of the packet: the SYN
    // has not reached the stack, and no game server has been asked for yet.
    EXPECT_EQ(world.send(syn, 5), PlayerDropReason::waiting);
    const auto requests = world.backend.target_guard().take_probe_requests();
    ASSERT_EQ(requests.size(), 1u);
    // A guard target is the tunnel, the local endpoint and the PROXY setting together.
    EXPECT_EQ(requests[0], (guard::GuardTarget{11, {{127, 0, 0, 1}, 7777}, config::ProxyProtocol::off}));
    EXPECT_TRUE(world.servers.connects.empty());

    world.now += 300;
    // Recording the outcome hands the waiting packets back but does not deliver them. The caller
    // must send each one again with the link id it was kept with, here 5.
    auto handling = world.backend.target_guard().record_probe_outcome(world.now, requests[0],
                                                                      guard::ProbeOutcome::answering);
    EXPECT_FALSE(handling.newly_refused);
    ASSERT_EQ(handling.packets.size(), 1u);
    EXPECT_EQ(handling.packets[0], (guard::WaitingPacket{5, syn}));
    EXPECT_EQ(world.send(handling.packets[0].packet, handling.packets[0].pop_id), std::nullopt);
    ASSERT_EQ(world.servers.connects.size(), 1u);
    EXPECT_EQ(world.servers.connects[0].target, (Ipv4Endpoint{{127, 0, 0, 1}, 7777}));
    // Packets of the flow that is now known pass without looking at the guard.
    EXPECT_EQ(world.send(tcp_packet(k_player, k_guarded, packet::tcp_flag::ack, {}, 1001, 1)), std::nullopt);
}

TEST(HandleLinkPacket, SynToATargetThatAnswersJoinRequestsIsRefusedWithAReset) {
    World world;
    const guard::GuardTarget target{11, {{127, 0, 0, 1}, 7777}, config::ProxyProtocol::off};
    // Asks about the target before recording an outcome, as a first SYN would. With the outcome
    // already known, the player's SYN is refused at once and does not wait.
    world.backend.target_guard().check_target_guard(world.now, target);
    (void)world.backend.target_guard().record_probe_outcome(world.now, target, guard::ProbeOutcome::join_api);
    EXPECT_EQ(world.send(syn_packet(k_player, k_guarded), 8), PlayerDropReason::refused);
    const auto out = world.take_out();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].pop_id, 8);
    EXPECT_EQ(world.drops(PlayerDropReason::refused), 1u);
}

TEST(TcpAdmission, NewConnectionAsksForTheGameServerFromThePlayersAddress) {
    World world;
    // Tunnel 9 is routed by hostname, and its SYN passes without the probe that the port-routed
    // tunnel 11 waits for.
    EXPECT_EQ(world.send(syn_packet(k_player, k_tcp_public), 4), std::nullopt);
    ASSERT_EQ(world.servers.connects.size(), 1u);
    EXPECT_EQ(world.servers.connects[0],
              (ConnectRequest{1, {127, 64, 0, 1}, {{127, 0, 0, 1}, 25565}, std::nullopt}));
    EXPECT_EQ(world.backend.tcp_connection_count(), 1u);
    EXPECT_EQ(world.backend.counters().tcp_connections_total, 1u);
    EXPECT_EQ(world.backend.counters().packets_in, 1u);
    EXPECT_EQ(world.backend.rx_queue().size(), 1u);
    // The key is written from the player's side: player address and port, then public address and
    // port, then protocol. The local target is not part of it.
    const auto* flow = world.backend.flows().find({k_player.address, k_player.port, k_public, 30000, k_tcp});
    ASSERT_NE(flow, nullptr);
    EXPECT_EQ(flow->pop_id, 4);

    // A repeated SYN only refreshes the flow; its copy still goes to the stack.
    world.now += 1000;
    // The repeat comes in on link 6 at time 2000, and the same flow record then shows both values,
    // so answers follow the player to the link it used last. No second connect is asked for, but
    // the stack still needs the copy, hence two queued packets.
    EXPECT_EQ(world.send(syn_packet(k_player, k_tcp_public), 6), std::nullopt);
    EXPECT_EQ(world.servers.connects.size(), 1u);
    EXPECT_EQ(flow->packets_from_player, 2u);
    EXPECT_EQ(flow->pop_id, 6);
    EXPECT_EQ(flow->last_seen, world.now);
    EXPECT_EQ(world.backend.rx_queue().size(), 2u);
}

TEST(TcpAdmission, SynsAreClampedToTheInnerMtu) {
    World world;
    world.backend.set_inner_mtu(1400);
    netstack::test::TcpSpec spec;
    spec.source = k_player;
    spec.destination = k_tcp_public;
    spec.flags = packet::tcp_flag::syn;
    spec.options = netstack::test::mss_option(1460);
    EXPECT_EQ(world.send(netstack::test::make_tcp_packet(spec)), std::nullopt);
    const ByteBuffer& queued = world.backend.rx_queue().back().packet;
    // Skips 20 bytes of IPv4 header, 20 of TCP header and the option's kind and length bytes to
    // reach the MSS value. An inner MTU of 1400 less 40 bytes of headers leaves 1360, which is
    // below the 1460 the player offered.
    EXPECT_EQ(load_be16(queued.data() + 20 + 22), 1360);
    // The clamp changes bytes the TCP checksum covers, so the checksum has to be brought up to
    // date or the stack would discard the SYN.
    EXPECT_TRUE(netstack::test::tcp_checksum_ok(queued));
}

TEST(TcpAdmission, The65thConnectionOfOnePlayerIsTableFull) {
    World world;
    // Ports 40000 to 40063 fill the default of 64 connections. The cap counts by address alone, so
    // one more port of the same player is refused while another address gets in.
    for (u16 i = 0; i < 64; ++i)
        ASSERT_EQ(world.send(syn_packet({k_player.address, static_cast<u16>(40000 + i)}, k_tcp_public)),
                  std::nullopt);
    EXPECT_EQ(world.send(syn_packet({k_player.address, 50000}, k_tcp_public)), PlayerDropReason::table_full);
    // Another player still gets in.
    EXPECT_EQ(world.send(syn_packet({{203, 0, 113, 9}, 50000}, k_tcp_public)), std::nullopt);
    EXPECT_EQ(world.drops(PlayerDropReason::table_full), 1u);
}

TEST(TcpAdmission, ShortBudgetGivesSmallBuffersThenRefusesWithOneWarning) {
    veskaloom::test::LogCapture::instance().take();
    L4Limits limits;
    limits.tcp_buffer_budget = 6 * 1048576;
    // Keeps the cap per player out of the way, so that memory is the only limit this test can
    // meet.
    limits.max_tcp_per_player = 1000;
    World world(limits);
    auto connect = [&](u16 port) { return world.send(syn_packet({k_player.address, port}, k_tcp_public)); };
    ASSERT_EQ(connect(1000), std::nullopt);
    // The charge is larger than the receive buffer alone: 374784 bytes for a 262144-byte buffer.
    // The second connection already gets the smaller size, charged at 138240, although most of the
    // budget is still free.
    EXPECT_EQ(world.backend.counters().tcp_buffer_bytes, 374784u);  // 262144-byte receive buffer
    ASSERT_EQ(connect(1001), std::nullopt);
    EXPECT_EQ(world.backend.counters().tcp_buffer_bytes, 374784u + 138240u);  // 81920 bytes
    u16 port = 1002;
    // The first two connections use 513024 of 6291456 bytes, so 41 more small ones fit and bring
    // the use to 6180864. The 110592 bytes left are less than one small charge, and the next
    // connection is refused.
    while (world.backend.counters().tcp_buffer_bytes + 138240 <= limits.tcp_buffer_budget)
        ASSERT_EQ(connect(port++), std::nullopt);
    EXPECT_EQ(connect(port++), PlayerDropReason::tcp_memory_full);
    // The second refusal is counted like the first but must not log again, which the count of one
    // warning below checks.
    EXPECT_EQ(connect(port++), PlayerDropReason::tcp_memory_full);
    EXPECT_EQ(world.drops(PlayerDropReason::tcp_memory_full), 2u);
    const auto lines = veskaloom::test::LogCapture::instance().take();
    EXPECT_EQ(
        std::count(lines.begin(), lines.end(),
                   "WARN veskaloom_agent::backend::l4: refusing new TCP players: all 6 MiB of buffer memory "
                   "is in use; raise [l4] tcp_buffer_mib if this machine has memory to spare"),
        1);
}

TEST(TcpAdmission, AFullReceiveQueueMakesTheNextPacketBusy) {
    World world;
    // The SYN takes the first place in the queue and the ACKs fill the rest. Nothing drains it,
    // because this test never calls poll.
    ASSERT_EQ(world.send(syn_packet(k_player, k_tcp_public)), std::nullopt);
    const ByteBuffer ack = tcp_packet(k_player, k_tcp_public, packet::tcp_flag::ack, {}, 1001, 1);
    while (world.backend.rx_queue().size() < k_max_rx_packets) ASSERT_EQ(world.send(ack), std::nullopt);
    // Even a packet of a known flow is turned away when the queue is full, and the queue does not
    // grow past its limit.
    EXPECT_EQ(world.send(ack), PlayerDropReason::busy);
    EXPECT_EQ(world.backend.rx_queue().size(), k_max_rx_packets);
}

TEST(UdpAdmission, FirstDatagramOpensASocketFromThePlayersAddressAndSendsThePayload) {
    World world;
    const ByteBuffer payload{'p', 'i', 'n', 'g'};
    EXPECT_EQ(world.send(udp_packet(k_player, k_udp_public, payload), 2), std::nullopt);
    ASSERT_EQ(world.servers.opened.size(), 1u);
    EXPECT_EQ(world.servers.opened[0],
              (UdpFlowRequest{1, {127, 64, 0, 1}, {{127, 0, 0, 1}, 27015}, std::nullopt, false}));
    EXPECT_EQ(world.servers.last_datagram, payload);
    // The second datagram finds the flow and reuses its socket: two sends, but still one open and
    // one flow in the total.
    EXPECT_EQ(world.send(udp_packet(k_player, k_udp_public, payload), 2), std::nullopt);
    EXPECT_EQ(world.servers.opened.size(), 1u);
    EXPECT_EQ(world.servers.sends, 2u);
    EXPECT_EQ(world.backend.counters().udp_flows_total, 1u);
    EXPECT_EQ(world.backend.udp_flow_count(), 1u);
}

TEST(UdpAdmission, ProxyV2HeaderNamesThePlayerAndThePublicAddress) {
    World world;
    // Works on a copy and stores it back, so the tunnel's target stays as it was and only the UDP
    // header setting changes.
    auto setting = *world.backend.tunnel_table().local_setting(7);
    setting.proxy_protocol_udp = config::UdpProxyProtocol::v2;
    world.backend.tunnel_table().set_local_setting(7, setting);
    ASSERT_EQ(world.send(udp_packet(k_player, k_udp_public, ByteBuffer{0xAB})), std::nullopt);
    // The header names the public address the player used, not the local target. Ports are in
    // network order: 0xC738 is the player's 51000 and 0x6987 is 27015. The payload byte 0xAB
    // follows in the same datagram.
    const ByteBuffer expected{0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D, 0x0A, 0x51, 0x55, 0x49,
                              0x54, 0x0A, 0x21, 0x12, 0x00, 0x0C, 203,  0,    113,  7,
                              198,  51,   100,  2,    0xC7, 0x38, 0x69, 0x87, 0xAB};
    EXPECT_EQ(world.servers.last_datagram, expected);
}

TEST(UdpAdmission, TheFlowAboveTheTunnelsCapIsTableFull) {
    L4Limits limits;
    limits.max_udp_flows_per_tunnel = 3;
    World world(limits);
    for (u16 port = 1; port <= 3; ++port)
        ASSERT_EQ(world.send(udp_packet({k_player.address, port}, k_udp_public, ByteBuffer{1})),
                  std::nullopt);
    // A fourth source port is a fourth flow even from the same player. The cap applies only to new
    // flows, so port 2 below still passes.
    EXPECT_EQ(world.send(udp_packet({k_player.address, 4}, k_udp_public, ByteBuffer{1})),
              PlayerDropReason::table_full);
    // Known flows go on.
    EXPECT_EQ(world.send(udp_packet({k_player.address, 2}, k_udp_public, ByteBuffer{1})), std::nullopt);
}

TEST(UdpAdmission, ASocketThatCannotOpenIsBusyAndTriedAgain) {
    veskaloom::test::LogCapture::instance().take();
    World world;
    world.servers.open_error = Error("Address already in use", ErrorKind::other);
    const ByteBuffer datagram = udp_packet(k_player, k_udp_public, ByteBuffer{1});
    EXPECT_EQ(world.send(datagram), PlayerDropReason::busy);
    // A failed open leaves no flow behind, so the second datagram tries again and logs again. That
    // is also why the player is served as soon as opening works.
    EXPECT_EQ(world.send(datagram), PlayerDropReason::busy);
    EXPECT_EQ(world.backend.flows().size(), 0u);
    const auto lines = veskaloom::test::LogCapture::instance().take();
    EXPECT_EQ(std::count(
                  lines.begin(), lines.end(),
                  "WARN veskaloom_agent::backend::l4: cannot open a UDP socket for a player: Address already "
                  "in use"),
              2);
    world.servers.open_error.reset();
    EXPECT_EQ(world.send(datagram), std::nullopt);
}

TEST(UdpAdmission, BedrockIsServedOnThisComputersAddressAndRefusedWhenThatIsPublic) {
    veskaloom::test::LogCapture::instance().take();
    World world;
    const ByteBuffer datagram = udp_packet(k_player, k_bedrock, ByteBuffer{1});
    EXPECT_EQ(world.send(datagram), PlayerDropReason::no_local_target);

    world.backend.tunnel_table().set_local_ipv4(Ipv4Address(192, 168, 1, 20));
    EXPECT_EQ(world.send(datagram), std::nullopt);
    ASSERT_EQ(world.servers.opened.size(), 1u);
    EXPECT_EQ(world.servers.opened[0],
              (UdpFlowRequest{1, {127, 64, 0, 1}, {{192, 168, 1, 20}, 19132}, std::nullopt, true}));

    // The kind of error decides the outcome: permission_denied gives refused and a single warning,
    // where the kind "other" gives busy and a warning for each try.
    world.servers.open_error =
        Error("they would see this computer's public address", ErrorKind::permission_denied);
    // Ports 1 and 2 make new flows. The player's port 51000 already has a socket and would not
    // meet the error.
    for (u16 port = 1; port <= 2; ++port)
        EXPECT_EQ(world.send(udp_packet({k_player.address, port}, k_bedrock, ByteBuffer{1})),
                  PlayerDropReason::refused);
    const auto lines = veskaloom::test::LogCapture::instance().take();
    EXPECT_EQ(
        std::count(lines.begin(), lines.end(),
                   "WARN veskaloom_agent::backend::l4: not sending Bedrock players to the game server: they "
                   "would see this computer's public address"),
        1);
}

TEST(UdpAdmission, TargetsElsewhereLeaveByTheSharedInterfaceFromTheSystemsAddress) {
    // The index is shared with the backend through the limits, so the test can change it while the
    // backend runs. This 7 is an interface index and has nothing to do with tunnel 7.
    auto interface_index = std::make_shared<std::atomic<u32>>(7);
    L4Limits limits;
    limits.unicast_interface = interface_index;
    World world(limits);
    world.backend.tunnel_table().set_local_setting(
        7, local_setting("192.168.1.10", 27015, Ipv4Address(192, 168, 1, 10)));
    ASSERT_EQ(world.send(udp_packet(k_player, k_udp_public, ByteBuffer{1})), std::nullopt);
    // The empty source leaves the choice of address to the system, since a 127.x source could not
    // reach a target on another machine.
    EXPECT_EQ(world.servers.opened.back(), (UdpFlowRequest{1, {}, {{192, 168, 1, 10}, 27015}, 7, false}));
    interface_index->store(0);
    // A new source port is needed because the interface is read when a socket is opened. Zero is
    // passed on as a value, not as an absent one.
    ASSERT_EQ(world.send(udp_packet({k_player.address, 9}, k_udp_public, ByteBuffer{1})), std::nullopt);
    EXPECT_EQ(world.servers.opened.back().unicast_interface, 0u);
}

TEST(Flows, ForgettingATunnelClosesItsUdpSocketsAndKeepsOthers) {
    World world;
    ASSERT_EQ(world.send(udp_packet(k_player, k_udp_public, ByteBuffer{1})), std::nullopt);
    ASSERT_EQ(world.send(syn_packet(k_player, k_tcp_public)), std::nullopt);
    const std::vector<u64> tunnels{7, 9};
    // Both tunnels are named, yet only the UDP flow goes. The TCP flow stays with its connection,
    // so the flow table still holds one entry.
    world.backend.forget_tunnel_flows(tunnels);
    EXPECT_EQ(world.servers.closed, (std::vector<u64>{1}));
    EXPECT_EQ(world.backend.udp_flow_count(), 0u);
    EXPECT_EQ(world.backend.flows().size(), 1u);  // the TCP flow stays
    // The next datagram opens a new socket.
    ASSERT_EQ(world.send(udp_packet(k_player, k_udp_public, ByteBuffer{1})), std::nullopt);
    EXPECT_EQ(world.servers.opened.size(), 2u);
}

TEST(Flows, BanningAPlayerEndsItsUdpFlowsAndTcpConnections) {
    World world;
    ASSERT_EQ(world.send(udp_packet(k_player, k_udp_public, ByteBuffer{1})), std::nullopt);
    ASSERT_EQ(world.send(syn_packet(k_player, k_tcp_public)), std::nullopt);
    const u64 charged = world.backend.counters().tcp_buffer_bytes;
    ASSERT_GT(charged, 0u);
    const std::vector<BannedPlayer> banned{{7, k_player.address}, {9, k_player.address}};
    // UDP sockets are closed inside this call, but TCP connections are only reset here and need a
    // poll before they and their flow are gone.
    world.backend.set_banned_players(banned);
    EXPECT_EQ(world.servers.closed, (std::vector<u64>{1}));
    // The player's socket was reset; the next poll removes the connection with its flow.
    world.backend.poll(world.now);
    // UDP flows and TCP connections draw ids from one sequence: the datagram took 1 and the SYN
    // took 2.
    EXPECT_EQ(world.servers.cancelled, (std::vector<u64>{2}));
    EXPECT_EQ(world.backend.flows().size(), 0u);
    EXPECT_EQ(world.backend.tcp_connection_count(), 0u);
    // The whole charge must come back when a connection ends, or the budget would shrink with
    // every banned player.
    EXPECT_EQ(world.backend.counters().tcp_buffer_bytes, 0u);
}

TEST(Flows, AUdpFlowIdleForItsIdleTimeIsKeptAndOneMillisecondMoreRemovesIt) {
    World world;
    auto setting = *world.backend.tunnel_table().local_setting(7);
    setting.udp_idle_ms = 30000;
    world.backend.tunnel_table().set_local_setting(7, setting);
    ASSERT_EQ(world.send(udp_packet(k_player, k_udp_public, ByteBuffer{1})), std::nullopt);
    // The flow was last seen at 1000, so the sweep at 31000 finds it idle for exactly 30000 and
    // keeps it, and the one at 31001 removes it. The first sweep does not refresh the flow.
    world.backend.sweep(world.now + 30000);
    EXPECT_EQ(world.backend.udp_flow_count(), 1u);
    world.backend.sweep(world.now + 30001);
    EXPECT_EQ(world.backend.udp_flow_count(), 0u);
    EXPECT_EQ(world.servers.closed, (std::vector<u64>{1}));
}

TEST(Flows, TcpFlowsStayWhileTheirConnectionLives) {
    World world;
    ASSERT_EQ(world.send(syn_packet(k_player, k_tcp_public)), std::nullopt);
    // The return value is the number of flows removed. Idle time alone does not end a TCP flow
    // while its connection is open.
    EXPECT_EQ(world.backend.expire_flows(world.now + 1000000), 0u);
    EXPECT_EQ(world.backend.flows().size(), 1u);
}

TEST(Flows, DistinctPlayersAreCountedOverTcpAndUdp) {
    World world;
    ASSERT_EQ(world.send(udp_packet(k_player, k_udp_public, ByteBuffer{1})), std::nullopt);
    ASSERT_EQ(world.send(udp_packet({k_player.address, 2}, k_udp_public, ByteBuffer{1})), std::nullopt);
    ASSERT_EQ(world.send(syn_packet(k_player, k_tcp_public)), std::nullopt);
    ASSERT_EQ(world.send(syn_packet({{203, 0, 113, 99}, 7}, k_tcp_public)), std::nullopt);
    EXPECT_EQ(world.backend.count_distinct_players(), 2u);
}

}  // namespace
}  // namespace veskaloom::backend::l4
