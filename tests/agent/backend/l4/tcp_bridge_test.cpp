// Player TCP through the user-space stack in virtual time, with a scripted player on one side and
// game servers held in memory on the other; and the game servers' UDP replies.

#include <gtest/gtest.h>

#include "agent/backend/l4/backend.hpp"
#include "agent/backend/l4/data_path_world.hpp"
#include "agent/datapath/proxy_header.hpp"
#include "netstack/stackkit/segments.hpp"
#include "testkit/log_capture.hpp"

namespace veskaloom::backend::l4 {
namespace {

using datapath::PlayerDropReason;
using namespace test;
namespace tcp_flag = packet::tcp_flag;

constexpr u8 k_udp = proto::k_ip_protocol_udp;
const Ipv4Address k_public{198, 51, 100, 2};
const Ipv4Endpoint k_tcp_public{k_public, 30000};  // tunnel 9, hostname-routed, 127.0.0.1:25565
const Ipv4Endpoint k_guarded{k_public, 7777};      // tunnel 11, port-routed, 127.0.0.1:7777
const Ipv4Endpoint k_udp_public{k_public, 27015};  // tunnel 7, UDP, 127.0.0.1:27015
constexpr u16 k_pop = 4;

// Builds the routing all the tests share. Tunnel 9 has PROXY protocol v2 turned on, so its game
// server is sent a header ahead of the player's bytes. Tunnel 11 gets no local setting here and
// serves the guard tests.
datapath::TunnelTable tunnel_table() {
    datapath::TunnelTable table;
    table.set_session_records(
        {hostname_endpoint(9, 25565, 30000), endpoint(11, proto::k_ip_protocol_tcp, 7777, 1, "terraria"),
         endpoint(7, k_udp, 27015)},
        {pool_address(k_public)});
    auto with_proxy = local_setting("localhost", 25565, Ipv4Address(127, 0, 0, 1));
    with_proxy.proxy_protocol = config::ProxyProtocol::v2;
    table.set_local_setting(9, with_proxy);
    table.set_local_setting(7, local_setting("127.0.0.1", 27015, Ipv4Address(127, 0, 0, 1)));
    return table;
}

// A TCP segment as the stack sent it to the player.
struct Segment {
    u16 pop_id = 0;
    u32 sequence = 0;
    u32 acknowledgment = 0;
    u8 flags = 0;
    u16 mss = 0;  // 0: no MSS option
    ByteBuffer payload;
    bool has(u8 flag) const { return (flags & flag) != 0; }
};

// Reads the TCP fields at their fixed offsets past the IPv4 header, the sequence at byte 4 and the
// acknowledgment at 8. The payload is copied, so a Segment stays valid after the out queue is
// cleared.
Segment read_segment(const OutgoingPacket& out) {
    const auto view = packet::parse_ipv4_packet(out.packet);
    EXPECT_TRUE(view && view->is_tcp());
    const u8* tcp = out.packet.data() + view->header_length;
    Segment segment{out.pop_id, load_be32(tcp + 4), load_be32(tcp + 8), view->tcp_flags, 0, {}};
    // The high half of byte 12 is the header length in 32-bit words; above 5 there are options
    // from byte 20. An MSS option is found only when it comes first, with kind 2 at byte 20 and
    // its value at 22.
    if ((tcp[12] >> 4) > 5 && tcp[20] == 2) segment.mss = load_be16(tcp + 22);
    const ByteView payload = packet::tcp_payload(out.packet, *view);
    segment.payload.assign(payload.begin(), payload.end());
    return segment;
}

// One player connection, the player scripted: it sends what the test says and acknowledges
// everything the stack sends it.
struct TcpWorld {
    explicit TcpWorld(L4Limits limits = {}, Ipv4Endpoint to = k_tcp_public)
        : backend(tunnel_table(), std::move(limits), 42, servers), public_endpoint(to) {}

    // Sends one segment from the player and gives the backend's answer, which has no value when
    // the packet was admitted. The player never resends: sequence moves on even when the packet is
    // refused.
    Admission send(u8 flags, ByteView payload = {}, u16 window = 65535) {
        netstack::test::TcpSpec spec;
        spec.source = player;
        spec.destination = public_endpoint;
        spec.sequence = sequence;
        // The next byte expected from the stack, so a segment with the ACK flag acknowledges all
        // that poll has taken in order so far.
        spec.acknowledgment = (flags & tcp_flag::ack) ? received : 0;
        spec.flags = flags;
        spec.window = window;
        if (flags & tcp_flag::syn) spec.options = netstack::test::mss_option(1460);
        spec.payload.assign(payload.begin(), payload.end());
        // SYN and FIN each use up one sequence number, as a payload byte does: from 7000 a SYN
        // leads to 7001, "hello" to 7006 and a FIN to 7007.
        sequence += static_cast<u32>(payload.size()) + ((flags & tcp_flag::syn) ? 1 : 0) +
                    ((flags & tcp_flag::fin) ? 1 : 0);
        return backend.handle_link_packet(now, k_pop, netstack::test::make_tcp_packet(spec));
    }

    // Polls and takes the segments sent to the player, following the stack's sequence.
    std::vector<Segment> poll() {
        backend.poll(now);
        std::vector<Segment> segments;
        for (const OutgoingPacket& out : backend.out_queue()) {
            Segment segment = read_segment(out);
            // With lossy set, every 17th segment vanishes before it counts as received. The
            // acknowledgments then stay at the gap until the stack sends those bytes again. The
            // counter stands still while lossy is off.
            if (lossy && ++counter % 17 == 0) continue;
            // This steps past the SYN's own number, so the in-order test below fails for the same
            // segment and cannot count it twice.
            if (segment.has(tcp_flag::syn)) received = segment.sequence + 1;
            // Only the segment that continues the stream is taken. Repeated or early ones are
            // still returned to the test but add nothing to delivered.
            if (segment.sequence == received) {
                received += static_cast<u32>(segment.payload.size()) + (segment.has(tcp_flag::fin) ? 1 : 0);
                delivered.insert(delivered.end(), segment.payload.begin(), segment.payload.end());
            }
            segments.push_back(std::move(segment));
        }
        backend.clear_out_queue();
        return segments;
    }

    // Answers the latest connect request, so at least one must have been recorded. An empty
    // descriptor is enough for success, because the game server is held in memory.
    void connect_result(Result<platform::UniqueFd> stream) {
        backend.finish_game_server_connect(
            now, ConnectResult{servers.connects.back().connection_id, std::move(stream)});
    }

    // SYN, the game server accepts, SYN-ACK, ACK: gives the game server.
    MemoryServer& establish() {
        EXPECT_EQ(send(tcp_flag::syn), std::nullopt);
        EXPECT_TRUE(poll().empty());  // the SYN-ACK waits for the game server
        connect_result(platform::UniqueFd());
        const std::vector<Segment> syn_ack = poll();
        EXPECT_EQ(syn_ack.size(), 1u);
        // The poll above set received from the SYN-ACK, so this ACK completes the handshake.
        EXPECT_EQ(send(tcp_flag::ack), std::nullopt);
        poll();
        return *servers.servers.back();
    }

    // Gives the first connection in the map, which must not be empty. The choice is clear only in
    // a world with one connection.
    const TcpConnection& connection() const { return backend.tcp_connections().begin()->second; }

    // Declared ahead of the backend, which is constructed with it, so it is built first and
    // destroyed after the backend.
    RecordingGameServers servers;
    L4Backend backend;
    Ipv4Endpoint player{{203, 0, 113, 7}, 51000};
    Ipv4Endpoint public_endpoint;
    u64 now = 1000;
    u32 sequence = 7000;
    u32 received = 0;
    ByteBuffer delivered;
    bool lossy = false;
    u64 counter = 0;
};

TEST(TcpBridge, TheSynAckWaitsForTheGameServerAndCarriesTheLinksMss) {
    TcpWorld world;
    world.backend.set_inner_mtu(1400);
    ASSERT_EQ(world.send(tcp_flag::syn), std::nullopt);
    // An admitted SYN calls for a poll at once. After that poll the delay is empty, since the
    // connection now waits for the connect's outcome.
    EXPECT_EQ(world.backend.next_poll_delay(world.now).delay_us, 0u);
    EXPECT_TRUE(world.backend.next_poll_delay(world.now).connect_pending);
    EXPECT_TRUE(world.poll().empty());
    EXPECT_EQ(world.backend.next_poll_delay(world.now).delay_us, std::nullopt);

    world.connect_result(platform::UniqueFd());
    EXPECT_FALSE(world.backend.next_poll_delay(world.now).connect_pending);
    const std::vector<Segment> sent = world.poll();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(sent[0].has(tcp_flag::syn) && sent[0].has(tcp_flag::ack));
    // The player's first sequence number, 7000, plus one for the SYN.
    EXPECT_EQ(sent[0].acknowledgment, 7001u);
    // 1400 less 20 bytes of IPv4 header and 20 of TCP header.
    EXPECT_EQ(sent[0].mss, 1360);
    EXPECT_EQ(sent[0].pop_id, k_pop);
    // The retransmission timer runs now.
    EXPECT_GT(world.backend.next_poll_delay(world.now).delay_us.value_or(0), 0u);

    // The game server hears first who the player is.
    ASSERT_EQ(world.servers.servers.size(), 1u);
    EXPECT_EQ(world.servers.servers[0]->header,
              datapath::build_proxy_header(config::ProxyProtocol::v2, world.player, k_tcp_public));
    const datapath::FlowRecord* flow = world.backend.flows().find(
        {world.player.address, world.player.port, k_public, k_tcp_public.port, proto::k_ip_protocol_tcp});
    ASSERT_NE(flow, nullptr);
    EXPECT_EQ(flow->packets_to_player, 1u);
}

TEST(TcpBridge, AFailedConnectResetsThePlayerCountsAndRefusesTheTargetForAWhile) {
    // Empties the capture, so the count further down sees only lines logged during this test.
    veskaloom::test::LogCapture::instance().take();
    TcpWorld world({}, k_guarded);
    const guard::GuardTarget target{11, {{127, 0, 0, 1}, 7777}, config::ProxyProtocol::off};
    // The target is recorded as answering before the SYN, so the refusal at the end follows from
    // the failed connect and not from an unknown state.
    world.backend.target_guard().check_target_guard(world.now, target);
    (void)world.backend.target_guard().record_probe_outcome(world.now, target,
                                                            guard::ProbeOutcome::answering);

    ASSERT_EQ(world.send(tcp_flag::syn), std::nullopt);
    world.poll();
    world.connect_result(Error("Connection refused", ErrorKind::connection_refused));
    const std::vector<Segment> sent = world.poll();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(sent[0].has(tcp_flag::rst));
    EXPECT_EQ(world.backend.counters().local_connect_failures, 1u);
    // The poll that sends the reset also removes the connection and gives its buffers back to the
    // budget.
    EXPECT_EQ(world.backend.tcp_connection_count(), 0u);
    EXPECT_EQ(world.backend.counters().tcp_buffer_bytes, 0u);
    EXPECT_EQ(world.backend.target_guard().outcome_of(target.local), guard::ProbeOutcome::connect_failed);
    const auto lines = veskaloom::test::LogCapture::instance().take();
    EXPECT_EQ(std::count(
                  lines.begin(), lines.end(),
                  "WARN veskaloom_agent::backend::l4: cannot connect to the game server: Connection refused"),
              1);
    // The next SYN to that target is refused at once.
    world.player.port = 51001;
    // A new port makes this a new connection, so the refusal comes from the failure recorded for
    // the target and not from the old connection.
    EXPECT_EQ(world.send(tcp_flag::syn), PlayerDropReason::refused);
}

TEST(TcpBridge, AConnectionStillWithoutGameServerGoesAfterTenSeconds) {
    TcpWorld world;
    ASSERT_EQ(world.send(tcp_flag::syn), std::nullopt);
    world.poll();
    // The limit itself still counts as in time: after 10000 ms the connection is there, and one
    // millisecond more removes it.
    world.now += 10000;
    world.poll();
    EXPECT_EQ(world.backend.tcp_connection_count(), 1u);
    world.now += 1;
    world.poll();
    EXPECT_EQ(world.backend.tcp_connection_count(), 0u);
    // The pending connect is cancelled by its connection id, 1 for the first connection.
    EXPECT_EQ(world.servers.cancelled, (std::vector<u64>{1}));
    EXPECT_EQ(world.backend.counters().tcp_buffer_bytes, 0u);
    // Its late outcome meets no connection.
    world.connect_result(platform::UniqueFd());
    EXPECT_TRUE(world.servers.servers.empty());
}

TEST(TcpBridge, BytesAndFinPassBothWaysAndTheConnectionGoesWhenClosed) {
    TcpWorld world;
    MemoryServer& server = world.establish();
    ASSERT_EQ(world.send(tcp_flag::ack | tcp_flag::psh, as_bytes("hello")), std::nullopt);
    world.poll();
    EXPECT_EQ(as_text(server.to_server), "hello");
    EXPECT_TRUE(world.backend.moved_bytes());

    server.send_from_server(as_bytes("world"));
    world.poll();
    EXPECT_EQ(as_text(world.delivered), "world");

    // The player's FIN closes one direction only. The game server sees its input finished, while
    // the connection lives on until the server ends too.
    ASSERT_EQ(world.send(tcp_flag::ack | tcp_flag::fin), std::nullopt);
    world.poll();
    EXPECT_TRUE(server.finished);

    server.server_ended = true;
    const std::vector<Segment> sent = world.poll();
    ASSERT_FALSE(sent.empty());
    EXPECT_TRUE(sent.back().has(tcp_flag::fin));
    // Acknowledges the stack's FIN, which poll counted in received. With both directions closed,
    // the next poll drops the server and frees the buffers.
    ASSERT_EQ(world.send(tcp_flag::ack), std::nullopt);
    world.poll();
    EXPECT_EQ(world.backend.tcp_connection_count(), 0u);
    EXPECT_TRUE(server.dropped);
    EXPECT_EQ(world.backend.counters().tcp_buffer_bytes, 0u);
}

TEST(TcpBridge, WhenTheServerClosesFirstThePlayerGetsEveryByteThenFin) {
    TcpWorld world;
    MemoryServer& server = world.establish();
    const ByteBuffer data(12000, 0x42);
    server.send_from_server(data);
    server.server_ended = true;
    bool fin = false;
    // Each round acknowledges what has arrived, which lets the stack send more. The 20 rounds
    // bound the loop if no FIN comes.
    for (int round = 0; round < 20 && !fin; ++round) {
        for (const Segment& segment : world.poll()) fin = fin || segment.has(tcp_flag::fin);
        ASSERT_EQ(world.send(tcp_flag::ack), std::nullopt);
    }
    EXPECT_TRUE(fin);
    EXPECT_EQ(world.delivered, data);
}

// One row: the buffer budget in bytes, and the send size a single connection reaches under it.
struct GrowthCase {
    std::string name;
    u64 budget;
    u64 grown;
};

TEST(TcpBridge, TheSendSizeGrowsAsFarAsTheBudgetAllowsAndIsTrimmedWhenIdle) {
    const std::vector<GrowthCase> cases{
        {"plenty", 72 * 1048576, 524288},
        {"eight_mib", 8 * 1048576, 131072},
        {"three_mib", 3 * 1048576, 65536},
        {"two_mib", 2 * 1048576, 16384},
    };
    for (const GrowthCase& c : cases) {
        SCOPED_TRACE(c.name);
        L4Limits limits;
        limits.tcp_buffer_budget = c.budget;
        TcpWorld world(limits);
        MemoryServer& server = world.establish();
        // Taken while the connection has its initial send size, so the later comparisons show
        // growth alone.
        const u64 charged = world.backend.counters().tcp_buffer_bytes;
        server.send_from_server(ByteBuffer(20000, 1));
        world.poll();
        EXPECT_EQ(world.connection().send_size, c.grown);
        // Growth swaps one charge for another: the cost of the initial size is given back when the
        // cost of the grown size is taken.
        EXPECT_EQ(world.backend.counters().tcp_buffer_bytes,
                  charged + send_cost(c.grown) - send_cost(k_initial_send_size));
        EXPECT_EQ(server.chunk_size, chunk_size(c.grown));

        // Everything gets delivered and acknowledged; two quiet sweeps later the size is back.
        for (int round = 0; round < 20 && world.delivered.size() < 20000; ++round) {
            ASSERT_EQ(world.send(tcp_flag::ack), std::nullopt);
            world.poll();
        }
        ASSERT_EQ(world.delivered.size(), 20000u);
        // The loop ends right after a poll, so the last bytes are still unacknowledged. This ACK
        // clears them before the sweeps.
        ASSERT_EQ(world.send(tcp_flag::ack), std::nullopt);
        world.poll();
        world.backend.sweep(world.now);
        world.backend.sweep(world.now);
        EXPECT_EQ(world.connection().send_size, k_initial_send_size);
        EXPECT_EQ(world.backend.counters().tcp_buffer_bytes, charged);
    }
}

TEST(TcpBridge, AClosedReceiveWindowGetsTheAckOfEachDataSegmentInjectedFirst) {
    L4Limits limits;
    limits.tcp_buffer_budget = 4 * 1048576;  // short: the small 81920-byte receive buffer
    TcpWorld world(limits);
    MemoryServer& server = world.establish();
    server.server_stalled = true;
    // Segments that fill the buffer exactly, and the chunks the stalled server holds.
    const ByteBuffer segment(1024, 7);
    // Goes on while one more 1024-byte segment fits. As 81920 is 80 times 1024, the buffer ends
    // with no byte free and the window is closed.
    while (world.backend.stack().receive_capacity(world.connection().socket) -
               world.backend.stack().receive_fill(world.connection().socket) >=
           segment.size()) {
        ASSERT_EQ(world.send(tcp_flag::ack, segment), std::nullopt);
        world.poll();
    }
    // Kept from before the send, which moves sequence on by 1024.
    const u32 expected = world.sequence;
    // TCP does not accept a segment with data at a zero window, so its acknowledgment travels
    // ahead in an empty one. The unusual window of 4321 shows that the injected ACK copies this
    // very segment. No poll comes in between, so both packets are still queued.
    ASSERT_EQ(world.send(tcp_flag::ack, segment, 4321), std::nullopt);
    const auto queued = world.backend.rx_queue();
    ASSERT_EQ(queued.size(), 2u);
    const auto view = packet::parse_ipv4_packet(queued[0].packet);
    ASSERT_TRUE(view && view->tcp_flags == tcp_flag::ack);
    const u8* tcp = queued[0].packet.data() + view->header_length;
    EXPECT_EQ(load_be32(tcp + 4), expected);
    EXPECT_EQ(load_be32(tcp + 8), world.received);
    EXPECT_EQ(load_be16(tcp + 14), 4321);
    EXPECT_TRUE(packet::tcp_payload(queued[0].packet, *view).empty());
}

TEST(TcpBridge, ClosingATargetResetsOnlyItsGuardedConnections) {
    TcpWorld hostname_routed;
    hostname_routed.establish();
    // Tunnel 9 leads to the very address being closed, yet its connection stays, because closing a
    // target touches guarded connections alone.
    hostname_routed.backend.close_tcp_to_target({{127, 0, 0, 1}, 25565});
    hostname_routed.poll();
    EXPECT_EQ(hostname_routed.backend.tcp_connection_count(), 1u);

    TcpWorld guarded({}, k_guarded);
    const guard::GuardTarget target{11, {{127, 0, 0, 1}, 7777}, config::ProxyProtocol::off};
    guarded.backend.target_guard().check_target_guard(guarded.now, target);
    (void)guarded.backend.target_guard().record_probe_outcome(guarded.now, target,
                                                              guard::ProbeOutcome::answering);
    guarded.establish();
    guarded.backend.close_tcp_to_target(target.local);
    const std::vector<Segment> sent = guarded.poll();
    // The guarded connection ends with a single RST and is removed in the same poll, with no FIN
    // exchange.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(sent[0].has(tcp_flag::rst));
    EXPECT_EQ(guarded.backend.tcp_connection_count(), 0u);
}

TEST(TcpBridge, APollStopsAfterSixtyFourPacketsAndAsksToComeBack) {
    L4Limits limits;
    // The 70 connections share one player address and differ only in port, so the limit per player
    // has to be at least 70.
    limits.max_tcp_per_player = 100;
    TcpWorld world(limits);
    for (u16 i = 0; i < 70; ++i) {
        world.player.port = static_cast<u16>(40000 + i);
        ASSERT_EQ(world.send(tcp_flag::syn), std::nullopt);
    }
    world.poll();
    // Accepting all 70 connects leaves 70 SYN-ACKs to send: 64 go out in the first poll and 6 in
    // the second.
    for (const ConnectRequest& request : world.servers.connects)
        world.backend.finish_game_server_connect(world.now,
                                                 ConnectResult{request.connection_id, platform::UniqueFd()});
    EXPECT_EQ(world.poll().size(), 64u);
    EXPECT_TRUE(world.backend.poll_again());
    EXPECT_EQ(world.backend.next_poll_delay(world.now).delay_us, 0u);
    EXPECT_EQ(world.poll().size(), 6u);
    EXPECT_FALSE(world.backend.poll_again());
}

TEST(TcpBridge, ALargeDownloadArrivesWholeThroughLossesAndGrowth) {
    TcpWorld world;
    MemoryServer& server = world.establish();
    world.lossy = true;
    // Adding i / 251 breaks the 256-byte repeat of i * 7, so bytes delivered in the wrong place
    // show up: byte 44 is 52, but byte 300 is 53.
    const ByteBuffer data = [] {
        ByteBuffer bytes(3000000);
        for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<u8>(i * 7 + i / 251);
        return bytes;
    }();
    std::size_t fed = 0;
    for (int round = 0; round < 20000 && world.delivered.size() < data.size(); ++round) {
        // Keeps at most k_stream_chunks chunks waiting. The chunk size is read anew each time,
        // because it grows along with the send size.
        while (fed < data.size() && server.from_server.size() < k_stream_chunks) {
            const std::size_t size = std::min<std::size_t>(server.chunk_size, data.size() - fed);
            server.send_from_server(ByteView(data).subspan(fed, size));
            fed += size;
        }
        // Time has to move for a retransmission timer to run out; the rounds allow for up to
        // 100000 ms.
        world.now += 5;
        world.poll();
        // Acknowledging only in every third round leaves the segments of several polls in flight
        // at once.
        if (round % 3 == 0) {
            ASSERT_EQ(world.send(tcp_flag::ack), std::nullopt);
        }
    }
    EXPECT_EQ(world.delivered, data);
    EXPECT_EQ(world.connection().send_size, k_send_region_size);
}

TEST(TcpBridge, AClosedConnectionStaysUntilItsBytesHaveReachedTheGameServer) {
    TcpWorld world;
    MemoryServer& server = world.establish();
    server.server_stalled = true;
    const ByteBuffer upload(6000, 9);
    for (std::size_t at = 0; at < upload.size(); at += 1000) {
        ASSERT_EQ(world.send(tcp_flag::ack, ByteView(upload).subspan(at, 1000)), std::nullopt);
        world.poll();
    }
    ASSERT_EQ(world.send(tcp_flag::ack | tcp_flag::fin), std::nullopt);
    // Both ends finish while the upload is still held back, so the TCP socket can close before the
    // server has all the bytes.
    server.server_ended = true;
    world.poll();
    ASSERT_EQ(world.send(tcp_flag::ack), std::nullopt);  // acknowledges our FIN: the socket is closed
    world.poll();
    EXPECT_EQ(world.backend.stack().state(world.connection().socket), netstack::TcpState::closed);
    // Removing the connection here would lose the upload: the player has had its bytes
    // acknowledged and would not send them again.
    EXPECT_EQ(world.backend.tcp_connection_count(), 1u);

    server.server_stalled = false;
    // One poll now hands over the remaining bytes, passes on the player's end and then removes the
    // connection.
    world.poll();
    EXPECT_EQ(server.to_server, upload);
    EXPECT_TRUE(server.finished);
    EXPECT_EQ(world.backend.tcp_connection_count(), 0u);
}

// ---- UDP replies ----------------------------------------------------------------------------

struct UdpWorld {
    // A reply needs a flow to go back on, so the player sends one datagram first. That creates the
    // flow with id 1, which reply uses.
    UdpWorld() : backend(tunnel_table(), {}, 42, servers) {
        EXPECT_EQ(backend.handle_link_packet(now, k_pop, udp_packet(player, k_udp_public, ByteBuffer{1})),
                  std::nullopt);
    }

    void reply(std::size_t size) { backend.forward_udp_reply(now, UdpDatagram{1, ByteBuffer(size, 0x33)}); }
    u64 too_big() const { return backend.drops().get(PlayerDropReason::too_big).value_or(0); }

    RecordingGameServers servers;
    L4Backend backend;
    Ipv4Endpoint player{{203, 0, 113, 7}, 51000};
    u64 now = 1000;
};

struct ReplyCase {
    std::string name;
    u16 inner_mtu;
    std::size_t size;
    bool sent;
};

// The packet is the payload plus 28 bytes, 20 of IPv4 header and 8 of UDP header. 1372 makes
// exactly 1400 and is sent; 1373 makes 1401 and is dropped.
TEST(UdpReplies, AReplyIsSentWhenItsPacketFitsTheInnerMtu) {
    const std::vector<ReplyCase> cases{
        {"fits_1400", 1400, 1372, true},
        {"one_over_1400", 1400, 1373, false},
        {"fits_1500", 1500, 1472, true},
        {"over_1472", 1500, 1473, false},
    };
    for (const ReplyCase& c : cases) {
        SCOPED_TRACE(c.name);
        UdpWorld world;
        world.backend.set_inner_mtu(c.inner_mtu);
        world.reply(c.size);
        EXPECT_EQ(world.backend.out_queue().size(), c.sent ? 1u : 0u);
        EXPECT_EQ(world.too_big(), c.sent ? 0u : 1u);
        EXPECT_EQ(world.servers.recycled.size(), c.size);  // the buffer goes back either way
        if (!c.sent) continue;
        const OutgoingPacket& out = world.backend.out_queue()[0];
        EXPECT_EQ(out.pop_id, k_pop);
        EXPECT_EQ(out.packet.size(), c.size + 28);
        const auto view = packet::parse_ipv4_packet(out.packet);
        ASSERT_TRUE(view && view->is_udp());
        EXPECT_EQ(view->source_endpoint(), k_udp_public);
        EXPECT_EQ(view->destination_endpoint(), world.player);
        // The IPv4 identification, at byte 4, is the flow id XORed with the time: 1 ^ 1000 is
        // 1001.
        EXPECT_EQ(load_be16(out.packet.data() + 4), static_cast<u16>(1 ^ world.now));
        EXPECT_EQ(world.backend.counters().packets_out, 1u);
    }
}

TEST(UdpReplies, OnlyTheFirstTooBigReplyIsLogged) {
    veskaloom::test::LogCapture::instance().take();
    UdpWorld world;
    // 1400 bytes make a 1428-byte packet, over the inner MTU the backend starts with. Both replies
    // count as drops, yet a single line is logged.
    world.reply(1400);
    world.reply(1400);
    EXPECT_EQ(world.too_big(), 2u);
    const auto lines = veskaloom::test::LogCapture::instance().take();
    EXPECT_EQ(std::count_if(
                  lines.begin(), lines.end(),
                  [](const std::string& line) { return line.find("too large for the tunnel") != line.npos; }),
              1);
}

TEST(UdpReplies, ARepliedFlowCountsAsActiveAndAGoneFlowDropsSilently) {
    UdpWorld world;
    // The clock moves on so that last_seen can be told from the time of the player's own datagram.
    world.now += 5000;
    world.reply(10);
    const datapath::FlowRecord* flow = world.backend.flows().find(
        {world.player.address, world.player.port, k_public, k_udp_public.port, k_udp});
    ASSERT_NE(flow, nullptr);
    EXPECT_EQ(flow->last_seen, world.now);
    EXPECT_EQ(flow->packets_to_player, 1u);

    world.backend.clear_out_queue();
    // No flow has the id 99, so the reply vanishes with neither a packet nor a counted drop.
    world.backend.forward_udp_reply(world.now, UdpDatagram{99, ByteBuffer(10, 0)});
    EXPECT_TRUE(world.backend.out_queue().empty());
    EXPECT_EQ(world.backend.drops().total(), 0u);
}

}  // namespace
}  // namespace veskaloom::backend::l4
