// Scripted segments against the stack, in virtual time.

#include "netstack/stack.hpp"

#include <gtest/gtest.h>

#include "stackkit/capture_device.hpp"
#include "stackkit/segments.hpp"
#include "stackkit/stack_peer.hpp"

namespace veskaloom::netstack {
namespace {

using namespace packet::tcp_flag;
using test::CaptureDevice;
using test::make_tcp_packet;
using test::mss_option;
using test::sack_option;
using test::sack_permitted_option;
using test::StackPeer;
using test::TcpSpec;
using test::timestamps_option;
using test::window_scale_option;

// The fields of one sent segment that the tests compare. The defaults stand for an option that was
// absent, so a test can tell "not offered" from an offered value.
struct Seg {
    u32 seq = 0;
    u32 ack = 0;
    u8 flags = 0;
    u16 window = 0;
    ByteBuffer payload;
    u16 mss = 0;
    // -1 means no window scale option, because a shift of 0 is a valid offer.
    int shift = -1;
    bool sack_permitted = false;
    std::optional<std::pair<u32, u32>> timestamps;  // value, echo
    // Left and right edge of each block in the order sent; the right edge is the first number
    // after the block.
    std::vector<std::pair<u32, u32>> sack;
    // Includes padding, since it comes from the header length: a timestamps option of 10 bytes
    // padded to a 32-bit boundary counts as 12.
    std::size_t options_length = 0;
    Ipv4Endpoint source;
    Ipv4Endpoint destination;
};

// Turns a captured packet into a Seg and checks its TCP checksum on the way, so every segment
// collected through drain() is verified even where a test looks at one field only.
Seg parse(const ByteBuffer& bytes) {
    const auto view = packet::parse_ipv4_packet(bytes);
    EXPECT_TRUE(view && view->is_tcp());
    EXPECT_TRUE(test::tcp_checksum_ok(bytes));
    const u8* tcp = bytes.data() + view->header_length;
    Seg s;
    s.seq = load_be32(tcp + 4);
    s.ack = load_be32(tcp + 8);
    s.flags = tcp[13];
    s.window = load_be16(tcp + 14);
    const auto payload = packet::tcp_payload(bytes, *view);
    s.payload.assign(payload.begin(), payload.end());
    s.source = view->source_endpoint();
    s.destination = view->destination_endpoint();
    // The upper four bits count 32-bit words: a value of 8 means a 32-byte header, of which 12 are
    // options.
    const std::size_t options_end = static_cast<std::size_t>(tcp[12] >> 4) * 4;
    s.options_length = options_end - 20;
    for (std::size_t at = 20; at < options_end;) {
        // Kinds 0 and 1 are single bytes without a length, so they must be handled before the step
        // at the end of the loop reads one.
        if (tcp[at] == 0) break;
        if (tcp[at] == 1) {
            ++at;
            continue;
        }
        if (tcp[at] == 2) s.mss = load_be16(tcp + at + 2);
        if (tcp[at] == 3) s.shift = tcp[at + 2];
        if (tcp[at] == 4) s.sack_permitted = true;
        if (tcp[at] == 8) s.timestamps = {load_be32(tcp + at + 2), load_be32(tcp + at + 6)};
        // The length byte covers kind and length too. With 18 the blocks start at offsets 2 and
        // 10, and the next would end past the option.
        if (tcp[at] == 5)
            for (std::size_t block = at + 2; block + 8 <= at + tcp[at + 1]; block += 8)
                s.sack.emplace_back(load_be32(tcp + block), load_be32(tcp + block + 4));
        at += tcp[at + 1];
    }
    return s;
}

// Because 7 is odd, the bytes repeat only after 256 positions. Neighbouring 1460-byte segments
// therefore differ, and data delivered at the wrong offset fails the comparison; salt tells
// separate payloads apart.
ByteBuffer pattern(std::size_t size, u8 salt = 0) {
    ByteBuffer bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<u8>(i * 7 + salt);
    return bytes;
}

// One stack on a capturing device, driven by hand: deliver() plays the peer, advance() moves the
// clock and drain() collects what the stack sends. Nothing happens between these calls, so a test
// can place an event on either side of a deadline to the millisecond.
class StackTest : public ::testing::Test {
protected:
    const Ipv4Endpoint player{Ipv4Address(198, 51, 100, 7), 40000};
    const Ipv4Endpoint server{Ipv4Address(203, 0, 113, 9), 25565};

    // Opens a socket on fresh buffers and binds it to one remote and the server. A remote with
    // port 0 means the default player.
    SocketHandle open_listen(std::size_t receive_size = 65536, bool hold = false, u64 keepalive = 0,
                             u64 timeout = 0, Ipv4Endpoint remote = {}) {
        rx_.emplace_back(receive_size);
        // A send buffer of 1 MiB takes the large test payloads whole, so what limits the output is
        // a window and not the buffer.
        tx_.emplace_back(1 << 20);
        auto handle = stack_.open({rx_.back(), tx_.back(), hold, keepalive, timeout});
        EXPECT_TRUE(handle.has_value());
        EXPECT_TRUE(stack_.listen(*handle, {remote.port ? remote : player, server}).has_value());
        return *handle;
    }

    // Feeds one segment to the stack as if the peer had sent it. Sequence numbers are absolute,
    // and a sender with port 0 means the default player. Answers are picked up by the next
    // drain().
    void deliver(u32 seq, u32 ack, u8 flags, ByteBuffer payload = {}, u16 window = 65535,
                 ByteBuffer options = {}, Ipv4Endpoint from = {}) {
        stack_.receive(make_tcp_packet({from.port ? from : player, server, seq, ack, flags, window,
                                        std::move(options), std::move(payload)}));
    }

    // Lets the stack send until it has nothing more to give, then parses and forgets the captured
    // packets. Each call thus returns just what was sent since the one before, and an empty result
    // proves silence.
    std::vector<Seg> drain() {
        while (stack_.transmit()) {
        }
        std::vector<Seg> out;
        for (const auto& bytes : device_.sent) out.push_back(parse(bytes));
        device_.sent.clear();
        return out;
    }

    // Moves the clock in a single jump: the stack sees the end time and none in between. Tests
    // that need two successive time-outs therefore advance twice.
    void advance(u64 ms) {
        now_ += ms;
        stack_.set_time(now_);
    }

    // Completes a handshake with MSS 1460 and, when shift >= 0, window scaling.
    SocketHandle establish(std::size_t receive_size = 65536, int shift = 7, u16 window = 65535) {
        // The handshake leaves socket_, syn_ack_ and iss_ behind for the test. Afterwards the
        // peer's next byte is peer_seq_ and the stack's is iss_ + 1.
        socket_ = open_listen(receive_size);
        ByteBuffer options = mss_option(1460);
        if (shift >= 0) {
            const auto ws = window_scale_option(static_cast<u8>(shift));
            options.insert(options.end(), ws.begin(), ws.end());
        }
        // The SYN takes up one sequence number, so sending it at peer_seq_ - 1 makes peer_seq_ the
        // first data byte.
        deliver(peer_seq_ - 1, 0, syn, {}, 65535, options);
        const auto out = drain();
        EXPECT_EQ(out.size(), 1u);
        syn_ack_ = out.at(0);
        iss_ = syn_ack_.seq;
        // Unlike the one in the SYN, this window is scaled by the peer's shift. The defaults give
        // 65535 << 7, about 8 MB, so the peer's window does not limit a test unless it asks for
        // that.
        deliver(peer_seq_, iss_ + 1, ack, {}, window);
        EXPECT_EQ(stack_.state(socket_), TcpState::established);
        return socket_;
    }

    CaptureDevice device_;
    // 1500 is the packet size, which leaves an MSS of 1460 after 40 bytes of IPv4 and TCP headers.
    // 42 seeds the initial sequence numbers, so runs are repeatable.
    Stack stack_{device_, {1500, 42}};
    u64 now_ = 0;
    // The stack works in these buffers while sockets are open. A deque keeps the existing elements
    // in place when another socket adds one; a vector could move them.
    std::deque<ByteBuffer> rx_;
    std::deque<ByteBuffer> tx_;
    SocketHandle socket_;
    Seg syn_ack_;
    u32 peer_seq_ = 5001;
    u32 iss_ = 0;
};

// A held socket answers neither the SYN, nor its repetition, nor the passing of time, until the
// release.
TEST_F(StackTest, HeldSynAckGoesOutOnlyWhenReleased) {
    const auto socket = open_listen(65536, true);
    deliver(5000, 0, syn, {}, 65535, mss_option(1460));
    EXPECT_EQ(stack_.state(socket), TcpState::syn_received);
    EXPECT_TRUE(drain().empty());
    deliver(5000, 0, syn, {}, 65535, mss_option(1460));  // the player repeats its SYN
    // Well past the 1000 ms after which an unanswered SYN-ACK would be sent again, so no
    // retransmission timer may run for a held one.
    advance(3000);
    EXPECT_TRUE(drain().empty());

    stack_.release_syn_ack(socket);
    const auto out = drain();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].flags, syn | ack);
    // The acknowledgment covers the player's SYN at 5000, even though that SYN arrived long before
    // the release.
    EXPECT_EQ(out[0].ack, 5001u);
    EXPECT_EQ(out[0].mss, 1460);
    EXPECT_EQ(out[0].source, server);
    EXPECT_EQ(out[0].destination, player);
    deliver(5001, out[0].seq + 1, ack);
    EXPECT_EQ(stack_.state(socket), TcpState::established);
}

// RFC 9293 CLOSE in SYN-RECEIVED: the FIN waits until the connection is established, and a held
// SYN-ACK stays held.
TEST_F(StackTest, CloseInSynReceivedWaitsForTheHandshake) {
    const auto socket = open_listen(65536, true);
    deliver(5000, 0, syn, {}, 65535, mss_option(1460));
    // Closing here may neither send a FIN nor release the held SYN-ACK; it is only remembered.
    stack_.close(socket);
    EXPECT_EQ(stack_.state(socket), TcpState::syn_received);
    EXPECT_TRUE(drain().empty());
    advance(3000);
    EXPECT_TRUE(drain().empty());

    stack_.release_syn_ack(socket);
    auto out = drain();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].flags, syn | ack);
    EXPECT_TRUE(out[0].payload.empty());
    const u32 iss = out[0].seq;
    deliver(5001, iss + 1, ack);
    // The ACK alone moves the state on, before drain() has sent the FIN.
    EXPECT_EQ(stack_.state(socket), TcpState::fin_wait_1);
    out = drain();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].flags, ack | fin);
    EXPECT_EQ(out[0].seq, iss + 1);
    EXPECT_TRUE(out[0].payload.empty());
    // SYN and FIN each take one sequence number, so iss + 2 acknowledges both.
    deliver(5001, iss + 2, ack);
    EXPECT_EQ(stack_.state(socket), TcpState::fin_wait_2);
}

TEST_F(StackTest, SynAckIsRetransmittedAndRepeatedSynGetsItAgain) {
    open_listen();
    deliver(5000, 0, syn);
    ASSERT_EQ(drain().size(), 1u);
    // Without a round-trip sample the time-out is 1000 ms: silence at 999, a retransmission at
    // 1000.
    advance(999);
    EXPECT_TRUE(drain().empty());
    advance(1);
    auto out = drain();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].flags, syn | ack);
    // A repeated SYN means the SYN-ACK was probably lost, so it is answered with no time passing.
    deliver(5000, 0, syn);
    out = drain();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].flags, syn | ack);
}

TEST_F(StackTest, SocketsAreBoundToTheWholeFourTuple) {
    // Same port as the default player and a different address, so a lookup by port alone would
    // pick the wrong socket.
    const Ipv4Endpoint other{Ipv4Address(192, 0, 2, 50), 40000};
    const auto first = open_listen();
    const auto second = open_listen(65536, false, 0, 0, other);
    deliver(100, 0, syn, {}, 65535, {}, other);
    EXPECT_EQ(stack_.state(first), TcpState::listen);
    EXPECT_EQ(stack_.state(second), TcpState::syn_received);
    auto out = drain();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].destination, other);

    // A third player without a socket gets a reset.
    const Ipv4Endpoint stranger{Ipv4Address(192, 0, 2, 51), 1234};
    deliver(7, 0, syn, {}, 65535, {}, stranger);
    out = drain();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].flags, rst | ack);
    // The refused SYN had sequence number 7 and counts as one, so the reset acknowledges 8.
    // Without that number the sender could not match the reset to its SYN.
    EXPECT_EQ(out[0].ack, 8u);
    EXPECT_EQ(out[0].destination, stranger);

    // The first socket already listens on this pair of endpoints, and a second one must not share
    // it.
    EXPECT_FALSE(stack_.listen(*stack_.open({rx_.back(), tx_.back()}), {player, server}).has_value());
}

// The shift has to bring the buffer size down to the 16 bits of the window field. For 262144, a
// shift of 2 gives 65536, one too many, so 3 is chosen; for 81920, 1 gives 40960. A peer that did
// not offer scaling gets no option back.
TEST_F(StackTest, WindowScaleIsTheSmallestShiftThatFitsTheBuffer) {
    struct Case {
        std::size_t buffer;
        int peer_shift;
        int expected_shift;
        u16 expected_window;
    };
    const Case cases[] = {
        {262144, 7, 3, 65535},   {81920, 7, 1, 65535}, {65535, 7, 0, 65535},
        {262144, -1, -1, 65535}, {4096, 2, 0, 4096},
    };
    for (const auto& c : cases) {
        const auto socket = establish(c.buffer, c.peer_shift);
        EXPECT_EQ(syn_ack_.shift, c.expected_shift) << c.buffer;
        // The window in a SYN-ACK is never scaled, so large buffers are announced as 65535
        // whatever the shift.
        EXPECT_EQ(syn_ack_.window, c.expected_window) << c.buffer;
        deliver(peer_seq_, iss_ + 1, ack | psh, pattern(100));
        // One small segment is not acknowledged at once; the delayed ACK, due after 40 ms, carries
        // the window to check.
        advance(40);
        const auto out = drain();
        ASSERT_EQ(out.size(), 1u);
        const std::size_t shift = c.expected_shift < 0 ? 0 : static_cast<std::size_t>(c.expected_shift);
        // From here on the window is scaled and rounded down: (262144 - 100) >> 3 is 32755.
        // Without scaling it is capped at 65535.
        EXPECT_EQ(out[0].window, std::min<std::size_t>((c.buffer - 100) >> shift, 0xFFFF)) << c.buffer;
        // The next case listens on the same endpoints, which have to be free by then.
        stack_.remove(socket);
    }
}

TEST_F(StackTest, ReceivesInOrderDataWithDelayedAcks) {
    const auto socket = establish();
    // Less than two full segments, so the ACK waits for more data or for its 40 ms timer.
    deliver(peer_seq_, iss_ + 1, ack, pattern(1000));
    EXPECT_TRUE(drain().empty());  // delayed
    advance(40);
    auto out = drain();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].ack, peer_seq_ + 1000);

    deliver(peer_seq_ + 1000, iss_ + 1, ack, pattern(1460, 1));
    deliver(peer_seq_ + 2460, iss_ + 1, ack, pattern(1460, 2));
    out = drain();
    ASSERT_EQ(out.size(), 1u);  // every second segment is acknowledged at once
    // 1000 + 2 * 1460 = 3920: the one ACK covers both segments.
    EXPECT_EQ(out[0].ack, peer_seq_ + 3920);
    EXPECT_EQ(stack_.receive_fill(socket), 3920u);
    EXPECT_EQ(stack_.receive_front(socket).first(1000).size(), 1000u);
    const ByteBuffer first = pattern(1000);
    EXPECT_TRUE(std::equal(first.begin(), first.end(), stack_.receive_front(socket).begin()));

    // Out of order: dropped and answered with a duplicate ACK.
    deliver(peer_seq_ + 9000, iss_ + 1, ack, pattern(10));
    out = drain();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].ack, peer_seq_ + 3920);
    EXPECT_EQ(stack_.receive_fill(socket), 3920u);
}

// Three pieces arrive ahead of the first byte. The second and third overlap and must merge into
// 1000 to 2500, while 3000 to 4000 stays separate.
TEST_F(StackTest, ReassemblesOutOfOrderSegments) {
    const auto socket = establish();
    const ByteBuffer data = pattern(4000);
    const auto piece = [&](u32 from, u32 to) { return ByteBuffer(data.begin() + from, data.begin() + to); };
    deliver(peer_seq_ + 3000, iss_ + 1, ack, piece(3000, 4000));
    deliver(peer_seq_ + 1000, iss_ + 1, ack, piece(1000, 2000));
    deliver(peer_seq_ + 1500, iss_ + 1, ack, piece(1500, 2500));  // overlaps the range before
    // The fill counts contiguous bytes only, so a reader never sees data from behind a hole.
    EXPECT_EQ(stack_.receive_fill(socket), 0u);
    auto out = drain();
    ASSERT_EQ(out.size(), 3u);  // a duplicate ACK for each
    for (const auto& s : out) EXPECT_EQ(s.ack, peer_seq_);

    deliver(peer_seq_, iss_ + 1, ack, piece(0, 1000));
    // The first 1000 bytes join the merged range and stop at the hole from 2500 to 3000.
    EXPECT_EQ(stack_.receive_fill(socket), 2500u);
    deliver(peer_seq_ + 2500, iss_ + 1, ack, piece(2500, 3000));
    EXPECT_EQ(stack_.receive_fill(socket), 4000u);
    out = drain();
    ASSERT_FALSE(out.empty());
    // Only the last ACK matters here, as earlier ones may be sent along the way.
    EXPECT_EQ(out.back().ack, peer_seq_ + 4000);
    ByteBuffer received(stack_.receive_front(socket).begin(), stack_.receive_front(socket).end());
    EXPECT_EQ(received, data);
}

// Covers the limit set by the congestion window, then two time-outs with the doubled wait, then
// the ACK that lets the stream go on.
TEST_F(StackTest, SendsWithinCongestionAndPeerWindowAndRetransmitsOnTimeout) {
    const auto socket = establish();
    const ByteBuffer data = pattern(100000);
    EXPECT_EQ(stack_.send(socket, data), data.size());
    auto out = drain();
    // Ten segments of 1460 bytes, 14600 in all. The peer's window is far larger, so the congestion
    // window is what stops the output.
    ASSERT_EQ(out.size(), 10u);  // initial window of ten segments
    for (std::size_t i = 0; i < out.size(); ++i) {
        EXPECT_EQ(out[i].seq, iss_ + 1 + i * 1460);
        EXPECT_EQ(out[i].payload, ByteBuffer(data.begin() + static_cast<long>(i * 1460),
                                             data.begin() + static_cast<long>((i + 1) * 1460)));
    }
    advance(199);
    EXPECT_TRUE(drain().empty());
    advance(1);  // the handshake measured no delay, so the time-out is at its 200 ms floor
    out = drain();
    // A time-out resends just the first unacknowledged segment, not the whole flight.
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].seq, iss_ + 1);
    EXPECT_EQ(stack_.counters().retransmissions, 1u);
    advance(399);
    EXPECT_TRUE(drain().empty());
    advance(1);  // backed off to 400 ms
    ASSERT_EQ(drain().size(), 1u);

    // Covers all ten segments although only the first was resent: the peer had the other nine. The
    // send buffer then lets go of exactly 14600 bytes.
    deliver(peer_seq_, iss_ + 1 + 1460 * 10, ack);
    EXPECT_EQ(stack_.send_fill(socket), data.size() - 14600);
    EXPECT_FALSE(drain().empty());
}

TEST_F(StackTest, PeerWindowIsScaledAndHonoured) {
    const auto socket = establish(65536, 2, 1095);  // 1095 << 2 = 4380 bytes, three segments
    EXPECT_EQ(stack_.send(socket, pattern(20000)), 20000u);
    const auto out = drain();
    u32 sent = 0;
    for (const auto& s : out) sent += static_cast<u32>(s.payload.size());
    // The total is compared and not the number of segments. An unscaled reading of the window
    // would stop at 1095 bytes.
    EXPECT_EQ(sent, 4380u);
}

TEST_F(StackTest, FastRetransmitOnThreeDuplicateAcks) {
    const auto socket = establish();
    EXPECT_EQ(stack_.send(socket, pattern(14600)), 14600u);
    ASSERT_EQ(drain().size(), 10u);
    // Ten milliseconds stay far below the 200 ms floor of the time-out, so the resend below can
    // only come from the duplicate ACKs.
    advance(10);
    for (int i = 0; i < 4; ++i) deliver(peer_seq_, iss_ + 1 + 1460, ack);  // one new, three duplicates
    const auto out = drain();
    ASSERT_FALSE(out.empty());
    // The first ACK is new and names the second segment as missing; the three repetitions trigger
    // its retransmission.
    EXPECT_EQ(out[0].seq, iss_ + 1 + 1460);
    EXPECT_EQ(stack_.counters().retransmissions, 1u);
    // Everything acknowledged: recovery ends and nothing more is resent.
    deliver(peer_seq_, iss_ + 1 + 14600, ack);
    EXPECT_TRUE(drain().empty());
    EXPECT_EQ(stack_.send_fill(socket), 0u);
}

// "Our SYN was acknowledged" must not be read off the distance from the initial sequence number,
// which looks negative once 2^31 bytes have gone out.
TEST_F(StackTest, KeepsSendingPast2GiBSinceTheHandshake) {
    const auto socket = establish();
    // Three segments short of 2^31, so the flight that follows crosses the limit. The segments
    // below still start at iss_ + 1: the distance is made up without changing the numbers on the
    // wire.
    StackPeer::pretend_sent(stack_, socket, (1u << 31) - 3 * 1460);
    const ByteBuffer data = pattern(40 * 1460);
    EXPECT_EQ(stack_.send(socket, data), data.size());
    std::size_t received = 0;
    // The round limit keeps a stalled sender from looping forever, and the assertion on an empty
    // drain() names the place where it stopped.
    for (int round = 0; round < 20 && received < data.size(); ++round) {
        const auto out = drain();
        ASSERT_FALSE(out.empty()) << "round " << round << " at " << received;
        for (const auto& segment : out) {
            // An exact match on the sequence number rules out gaps and retransmissions alike.
            EXPECT_EQ(segment.seq, iss_ + 1 + received);
            const auto at = data.begin() + static_cast<long>(received);
            EXPECT_EQ(segment.payload, ByteBuffer(at, at + static_cast<long>(segment.payload.size())));
            received += segment.payload.size();
        }
        // Acknowledging everything each round lets the window grow, so 40 segments fit well inside
        // the limit of 20 rounds.
        deliver(peer_seq_, iss_ + 1 + static_cast<u32>(received), ack);
    }
    EXPECT_EQ(received, data.size());
    EXPECT_EQ(stack_.send_fill(socket), 0u);
}

// RFC 6582 compares ACKs with recover modulo 2^32: a recover left at the initial sequence number
// would turn fast retransmit off from 2 GiB after it on.
TEST_F(StackTest, FastRetransmitPast2GiBSinceTheLastLoss) {
    const auto socket = establish();
    // Two segments short of 2^31. The hole lies four segments on and so just past the limit, where
    // a signed distance from the start turns negative.
    StackPeer::pretend_sent(stack_, socket, (1u << 31) - 2 * 1460);
    EXPECT_EQ(stack_.send(socket, pattern(14600)), 14600u);
    ASSERT_EQ(drain().size(), 10u);
    advance(10);
    const u32 hole = iss_ + 1 + 4 * 1460;
    for (int i = 0; i < 4; ++i) deliver(peer_seq_, hole, ack);  // one new, three duplicates
    const auto out = drain();
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out[0].seq, hole);
    EXPECT_EQ(stack_.counters().retransmissions, 1u);
}

// RFC 1122 4.2.2.17: a window shut while data was in flight leaves nothing to retransmit after
// the time-out, so the persist timer has to take over.
TEST_F(StackTest, ZeroWindowAfterATimeOutIsProbed) {
    const auto socket = establish();
    const ByteBuffer data = pattern(3000);
    EXPECT_EQ(stack_.send(socket, data), data.size());
    // 3000 bytes make segments of 1460, 1460 and 80.
    ASSERT_EQ(drain().size(), 3u);
    // It acknowledges nothing new and shuts the window, so the time-out that follows has data to
    // resend and no room to send it in.
    deliver(peer_seq_, iss_ + 1, ack, {}, 0);  // the window shuts; the data in flight is lost
    advance(200);                              // the time-out, backed off to 400 ms
    EXPECT_TRUE(drain().empty());
    ASSERT_TRUE(stack_.next_timer());
    // The probe keeps the backed-off interval: the time-out came at 200 ms, and the next attempt
    // is due 400 ms later.
    EXPECT_EQ(*stack_.next_timer(), now_ + 400);
    advance(400);
    auto out = drain();
    ASSERT_EQ(out.size(), 1u);
    // The probe carries the number just before the first unacknowledged byte. The peer already has
    // it and so must answer with an ACK, which shows its current window.
    EXPECT_EQ(out[0].seq, iss_);
    EXPECT_TRUE(out[0].payload.empty());

    deliver(peer_seq_, iss_ + 1, ack, {}, 65535);
    out = drain();
    // The time-out cut the congestion window to one segment, so reopening the peer's window does
    // not release all 3000 bytes at once.
    ASSERT_EQ(out.size(), 1u);  // one segment after a time-out
    EXPECT_EQ(out[0].seq, iss_ + 1);
    EXPECT_EQ(out[0].payload, ByteBuffer(data.begin(), data.begin() + 1460));
}

// RFC 7661 and RFC 9438 5.8: acknowledgments of a sender that never fills its window say nothing
// about the path, so a minute of small game messages leaves a fresh connection's window as it was.
TEST_F(StackTest, AnApplicationLimitedSenderKeepsItsWindow) {
    const auto socket = establish();
    u32 sent = 0;
    // 1200 rounds of 50 ms make one minute, with at most 100 bytes in flight against a window of
    // 14600.
    for (int i = 0; i < 1200; ++i) {
        ASSERT_EQ(stack_.send(socket, pattern(100)), 100u);
        ASSERT_EQ(drain().size(), 1u);
        sent += 100;
        deliver(peer_seq_, iss_ + 1 + sent, ack);
        advance(50);
    }
    EXPECT_EQ(stack_.send(socket, pattern(100000)), 100000u);
    // Still the initial ten segments. More would mean the idle ACKs had opened the window, fewer
    // that the pauses had shrunk it.
    EXPECT_EQ(drain().size(), 10u);
}

// A steady stream that never lets the send buffer drain stays inside the capacity it was given,
// and growing the capacity on the way keeps the stream in order.
TEST_F(StackTest, TheSendCapacityBoundsWhatIsWrittenOfTheRegion) {
    const auto socket = establish();
    ByteBuffer& region = tx_.back();
    // Marks the whole region after the handshake, so that any byte written past the capacity is
    // visible later.
    std::fill(region.begin(), region.end(), u8{0xEE});
    ASSERT_TRUE(stack_.set_send_capacity(socket, 16384));
    EXPECT_EQ(stack_.send_capacity(socket), 16384u);

    const ByteBuffer data = pattern(600000, 3);
    // Both count from the start of data: queued is what send() has taken, received what has come
    // out. Their difference bounds what the buffer still holds.
    std::size_t queued = 0;
    std::size_t received = 0;
    // Takes what the stack sends, checking it continues the stream; gives the last segment's size.
    const auto take = [&]() -> std::size_t {
        const auto out = drain();
        EXPECT_FALSE(out.empty());
        for (const auto& segment : out) {
            EXPECT_EQ(segment.seq, iss_ + 1 + received);
            const auto at = data.begin() + static_cast<long>(received);
            EXPECT_EQ(segment.payload, ByteBuffer(at, at + static_cast<long>(segment.payload.size())));
            received += segment.payload.size();
        }
        return out.empty() ? 0 : out.back().payload.size();
    };
    // Each round the peer acknowledges all but the last segment, so the buffer never drains.
    const auto stream = [&](std::size_t until) {
        // Stops at the first failed check, because a sender that no longer makes progress would
        // keep this loop running.
        while (received < until && !HasFailure()) {
            // Offers all the remaining data; send() takes what fits, so the buffer is full after
            // each call. The 600000 bytes are enough for this to hold up to the last round.
            queued += stack_.send(socket, ByteView(data).subspan(queued));
            EXPECT_EQ(stack_.send_fill(socket), stack_.send_capacity(socket));
            const std::size_t last = take();
            // Holding back the last segment keeps the buffer from becoming empty, which might
            // otherwise let it start again at the front and hide a wrap.
            deliver(peer_seq_, iss_ + 1 + static_cast<u32>(received - last), ack);
        }
    };
    stream(200000);
    EXPECT_TRUE(std::all_of(region.begin() + 16384, region.end(), [](u8 b) { return b == 0xEE; }));

    // Full, the buffer wraps around the end of its capacity as it grows.
    queued += stack_.send(socket, ByteView(data).subspan(queued));
    // One byte less than is held has to be refused, since queued data must never be cut off.
    EXPECT_FALSE(stack_.set_send_capacity(socket, stack_.send_fill(socket) - 1));
    // Growing a full, wrapped buffer has to rearrange its bytes; the next stream() finds out
    // through its comparison with data.
    ASSERT_TRUE(stack_.set_send_capacity(socket, 65536));
    stream(400000);
    EXPECT_TRUE(std::all_of(region.begin() + 65536, region.end(), [](u8 b) { return b == 0xEE; }));

    // Drained, the capacity goes back to where it started.
    while (received < queued && !HasFailure()) {
        // Acknowledges everything this time, last segment included, so the buffer does run empty.
        take();
        deliver(peer_seq_, iss_ + 1 + static_cast<u32>(received), ack);
    }
    ASSERT_EQ(stack_.send_fill(socket), 0u);
    EXPECT_TRUE(stack_.set_send_capacity(socket, 16384));
    // Of the 600000 bytes offered exactly the capacity is taken, so the smaller limit is in force
    // again.
    EXPECT_EQ(stack_.send(socket, data), 16384u);
    EXPECT_FALSE(stack_.set_send_capacity(socket, 0));
    // The capacity can never exceed the region the socket was opened with.
    EXPECT_FALSE(stack_.set_send_capacity(socket, region.size() + 1));
}

TEST_F(StackTest, ZeroWindowIsProbedUntilItOpens) {
    // The peer opens with a window of zero, so no data is in flight and only the persist timer can
    // get the connection moving.
    const auto socket = establish(65536, 0, 0);
    EXPECT_EQ(stack_.send(socket, pattern(3000)), 3000u);
    EXPECT_TRUE(drain().empty());
    advance(199);
    EXPECT_TRUE(drain().empty());
    advance(1);  // the handshake measured no delay, so the time-out is at its 200 ms floor
    auto out = drain();
    ASSERT_EQ(out.size(), 1u);  // a probe: one byte behind, no data
    // One before the first unsent byte, a number the peer has already acknowledged, so the probe
    // draws an answer without using up data.
    EXPECT_EQ(out[0].seq, iss_);
    EXPECT_TRUE(out[0].payload.empty());
    // An answer with the window still shut does not reset the interval: the next probe comes 400
    // ms after the first.
    deliver(peer_seq_, iss_ + 1, ack, {}, 0);
    advance(399);
    EXPECT_TRUE(drain().empty());
    advance(1);  // backed off
    ASSERT_EQ(drain().size(), 1u);

    // Opens the window for two full segments, which go out at once without waiting for the next
    // probe.
    deliver(peer_seq_, iss_ + 1, ack, {}, 2920);
    out = drain();
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].payload.size() + out[1].payload.size(), 2920u);
}

TEST_F(StackTest, AcksAreTakenWhileOurWindowIsClosed) {
    // No window scaling and a 4096-byte buffer, so a single delivery can close the window
    // completely.
    const auto socket = establish(4096, -1);
    EXPECT_EQ(stack_.send(socket, pattern(100)), 100u);
    drain();
    deliver(peer_seq_, iss_ + 1, ack, pattern(4096));
    EXPECT_EQ(stack_.receive_fill(socket), 4096u);
    drain();
    // In-order data that does not fit, carrying the ACK of our 100 bytes.
    deliver(peer_seq_ + 4096, iss_ + 101, ack, pattern(500));
    // The ACK counts even though the data it came with is refused. Otherwise two sides with full
    // buffers could block each other for good.
    EXPECT_EQ(stack_.send_fill(socket), 0u);
    EXPECT_EQ(stack_.receive_fill(socket), 4096u);
    auto out = drain();
    ASSERT_EQ(out.size(), 1u);
    // The refused data is answered with the closed window, which tells the peer why it was not
    // accepted.
    EXPECT_EQ(out[0].window, 0);
    // The reader catches up: a window update goes out.
    stack_.consume(socket, 4096);
    out = drain();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].window, 4096);
}

TEST_F(StackTest, KeepAliveProbesThenTimesOut) {
    // A probe after each 60 s of silence, and the end of the connection after 180 s without a sign
    // of the peer.
    socket_ = open_listen(65536, false, 60000, 180000);
    deliver(5000, 0, syn);
    const u32 iss = drain().at(0).seq;
    deliver(5001, iss + 1, ack);
    ASSERT_EQ(stack_.state(socket_), TcpState::established);
    EXPECT_EQ(stack_.next_timer(), 60000u);
    advance(60000);
    auto out = drain();
    ASSERT_EQ(out.size(), 1u);
    // Like a window probe, it repeats the number just before the next byte to send, so a living
    // peer has to answer.
    EXPECT_EQ(out[0].seq, iss);
    // Answered at 60 s, so both periods count from there: probes at 120 s and 180 s, the reset at
    // 240 s.
    deliver(5001, iss + 1, ack);  // the peer answers: idle time starts again
    advance(60000);
    ASSERT_EQ(drain().size(), 1u);
    advance(60000);
    ASSERT_EQ(drain().size(), 1u);
    advance(60000);
    out = drain();
    ASSERT_EQ(out.size(), 1u);
    // At the time-out a reset goes out in place of a third probe.
    EXPECT_EQ(out[0].flags, rst | ack);
    EXPECT_EQ(stack_.state(socket_), TcpState::closed);
}

// Three handshakes one second apart give deadlines of 60, 61 and 62 s. Taking the sockets away in
// turn must uncover the next deadline each time, with none left over from a socket that is gone.
TEST_F(StackTest, NextTimerFollowsEachSocketsDeadlines) {
    const Ipv4Endpoint players[] = {{Ipv4Address(192, 0, 2, 1), 50000},
                                    {Ipv4Address(192, 0, 2, 2), 50000},
                                    {Ipv4Address(192, 0, 2, 3), 50000}};
    std::vector<SocketHandle> sockets;
    for (const Ipv4Endpoint& from : players) {
        sockets.push_back(open_listen(65536, false, 60000, 180000, from));
        deliver(100, 0, syn, {}, 65535, {}, from);
        deliver(101, drain().at(0).seq + 1, ack, {}, 65535, {}, from);
        advance(1000);
    }
    // Keep-alives at 60 s after each handshake.
    EXPECT_EQ(stack_.next_timer(), 60000u);
    stack_.remove(sockets[0]);
    EXPECT_EQ(stack_.next_timer(), 61000u);
    stack_.abort(sockets[1]);
    EXPECT_EQ(stack_.next_timer(), 62000u);
    // Takes away the reset of the aborted socket, so the count below sees the probe alone.
    drain();
    advance(62000 - now_);
    EXPECT_EQ(drain().size(), 1u);  // the probe
    // The probe at 62 s went unanswered, and the next one is due 60 s after it.
    EXPECT_EQ(stack_.next_timer(), 122000u);
    stack_.close(sockets[2]);
    drain();  // the FIN: the retransmission timer now comes first
    ASSERT_TRUE(stack_.next_timer());
    EXPECT_LT(*stack_.next_timer(), 122000u);
}

// A connection whose SYN offered SACK and, when asked, timestamps (the peer's clock starts at 1000).
class SackTest : public StackTest {
protected:
    // Like establish(), but with the options chosen per call and an optional player of its own, so
    // several sockets can exist side by side. It refreshes syn_ack_ and iss_, which then belong to
    // the latest connection.
    SocketHandle establish_with(bool sack, bool timestamps, Ipv4Endpoint from = {}) {
        const Ipv4Endpoint peer = from.port ? from : player;
        const SocketHandle socket = open_listen(65536, false, 0, 0, peer);
        ByteBuffer options = mss_option(1460);
        for (const ByteBuffer& option :
             {window_scale_option(7), sack ? sack_permitted_option() : ByteBuffer{},
              timestamps ? timestamps_option(1000, 0) : ByteBuffer{}})
            options.insert(options.end(), option.begin(), option.end());
        deliver(peer_seq_ - 1, 0, syn, {}, 65535, options, peer);
        syn_ack_ = drain().at(0);
        iss_ = syn_ack_.seq;
        // 512 << 7 is 65536 bytes, so the peer's window leaves room for the first flight. The
        // value 1001 becomes the latest timestamp the stack has seen from the peer.
        deliver(peer_seq_, iss_ + 1, ack, {}, 512,
                timestamps ? timestamps_option(1001, ts_of(syn_ack_)) : ByteBuffer{}, peer);
        EXPECT_EQ(stack_.state(socket), TcpState::established);
        return socket;
    }
    // Yields 0 when the option is missing, so the echo checks below can expect 0 without
    // timestamps.
    static u32 ts_of(const Seg& s) { return s.timestamps ? s.timestamps->first : 0; }
    static u32 ts_echo_of(const Seg& s) { return s.timestamps ? s.timestamps->second : 0; }
};

TEST_F(SackTest, SynAckTakesUpTheOptionsOffered) {
    struct Case {
        const char* name;
        bool sack;
        bool timestamps;
    };
    const Case cases[] = {
        {"neither", false, false}, {"sack", true, false}, {"timestamps", false, true}, {"both", true, true}};
    u16 port = 41000;
    for (const Case& c : cases) {
        // The sockets of earlier cases stay open, so each case needs a port of its own.
        const SocketHandle socket = establish_with(c.sack, c.timestamps, {player.address, port++});
        EXPECT_EQ(syn_ack_.mss, 1460) << c.name;
        EXPECT_EQ(syn_ack_.sack_permitted, c.sack) << c.name;
        ASSERT_EQ(syn_ack_.timestamps.has_value(), c.timestamps) << c.name;
        // The SYN carried 1000, and its answer must echo that value.
        EXPECT_EQ(ts_echo_of(syn_ack_), c.timestamps ? 1000u : 0u) << c.name;
        // Timestamps ride on every segment and come off the payload (RFC 6691).
        EXPECT_EQ(stack_.send(socket, pattern(3000)), 3000u);
        const auto out = drain();
        ASSERT_FALSE(out.empty()) << c.name;
        // Timestamps take 10 bytes, padded to 12: 1460 - 12 = 1448. Keeping 1460 would make the
        // packet larger than 1500 bytes.
        EXPECT_EQ(out[0].payload.size(), c.timestamps ? 1448u : 1460u) << c.name;
        EXPECT_EQ(out[0].options_length, c.timestamps ? 12u : 0u) << c.name;
        // By now the handshake's last ACK has brought a newer value, 1001.
        EXPECT_EQ(ts_echo_of(out[0]), c.timestamps ? 1001u : 0u) << c.name;
    }
}

TEST_F(SackTest, OutOfOrderDataIsReportedLatestRangeFirst) {
    establish_with(true, true);
    // Leaves a hole of 1000 bytes, so the ACK stays at peer_seq_ and the range is reported in a
    // SACK block.
    deliver(peer_seq_ + 1000, iss_ + 1, ack, pattern(100), 512, timestamps_option(1002, 0));
    auto out = drain();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].ack, peer_seq_);
    EXPECT_EQ(out[0].sack, (std::vector<std::pair<u32, u32>>{{peer_seq_ + 1000, peer_seq_ + 1100}}));
    // An out-of-order segment does not move the timestamp echoed (RFC 7323 4.3).
    EXPECT_EQ(out[0].timestamps->second, 1001u);

    deliver(peer_seq_ + 3000, iss_ + 1, ack, pattern(100), 512, timestamps_option(1003, 0));
    out = drain();
    ASSERT_EQ(out.size(), 1u);
    // The newest range comes first, although it lies higher; the older one is repeated in case the
    // earlier ACK was lost.
    EXPECT_EQ(out[0].sack, (std::vector<std::pair<u32, u32>>{{peer_seq_ + 3000, peer_seq_ + 3100},
                                                             {peer_seq_ + 1000, peer_seq_ + 1100}}));

    deliver(peer_seq_, iss_ + 1, ack, pattern(1000), 512, timestamps_option(1004, 0));
    out = drain();
    ASSERT_EQ(out.size(), 1u);
    // The first 1000 bytes join the range behind them, so the ACK jumps to 1100 and that range
    // disappears from the blocks.
    EXPECT_EQ(out[0].ack, peer_seq_ + 1100);
    EXPECT_EQ(out[0].sack, (std::vector<std::pair<u32, u32>>{{peer_seq_ + 3000, peer_seq_ + 3100}}));
    // This segment started at the next expected byte, so its timestamp is the one to echo.
    EXPECT_EQ(out[0].timestamps->second, 1004u);
}

// A retransmission that fills only the front of a hole is acknowledged at once (RFC 5681 4.2),
// so the sender learns without a delayed-ACK wait which part of the hole is still missing.
TEST_F(SackTest, PartOfAHoleFilledIsAcknowledgedAtOnce) {
    establish_with(true, false);
    deliver(peer_seq_ + 3000, iss_ + 1, ack, pattern(1000), 512);
    ASSERT_EQ(drain().size(), 1u);
    // Fills 0 to 1000 of a hole that reaches to 3000. It is a single in-order segment, whose ACK
    // would be delayed if nothing were waiting behind the hole.
    deliver(peer_seq_, iss_ + 1, ack, pattern(1000), 512);
    const auto out = drain();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].ack, peer_seq_ + 1000);
    EXPECT_EQ(out[0].sack, (std::vector<std::pair<u32, u32>>{{peer_seq_ + 3000, peer_seq_ + 4000}}));
}

// A broken peer sends data beyond its own FIN: once the FIN is in, that data is gone, and no
// SACK block reaches back to the acknowledgement.
TEST_F(SackTest, DataBeyondTheFinIsForgotten) {
    const SocketHandle socket = establish_with(true, false);
    // The FIN below takes number 1000, so this range begins directly behind it. If it were kept,
    // it would join up with the acknowledgment at 1001.
    deliver(peer_seq_ + 1001, iss_ + 1, ack, pattern(100), 512);
    ASSERT_EQ(drain().size(), 1u);
    deliver(peer_seq_, iss_ + 1, ack | fin, pattern(1000), 512);
    const auto out = drain();
    ASSERT_EQ(out.size(), 1u);
    // 1000 bytes and the FIN make 1001; the 100 bytes beyond are not counted.
    EXPECT_EQ(out[0].ack, peer_seq_ + 1001);
    EXPECT_TRUE(out[0].sack.empty());
    EXPECT_EQ(stack_.state(socket), TcpState::close_wait);
    EXPECT_EQ(stack_.receive_fill(socket), 1000u);
}

// Two segments of one flight are lost. With SACK both go again before the first is acknowledged;
// without, NewReno finds one hole per round trip.
TEST_F(SackTest, BurstLossIsRepairedInOneRoundTrip) {
    for (const bool sack : {true, false}) {
        const SocketHandle socket =
            establish_with(sack, false, {player.address, static_cast<u16>(sack ? 42000 : 42001)});
        const Ipv4Endpoint from{player.address, static_cast<u16>(sack ? 42000 : 42001)};
        // First sequence number of segment n, counted from 0, so segment(10) is the end of the
        // flight.
        const auto segment = [&](u32 n) { return iss_ + 1 + n * 1460; };
        EXPECT_EQ(stack_.send(socket, pattern(14600)), 14600u);
        ASSERT_EQ(drain().size(), 10u);
        advance(10);
        // Segments 1 and 4 are lost; every other one draws an ACK for segment 1.
        deliver(peer_seq_, segment(1), ack, {}, 512, {}, from);
        // What the peer reports as segments 2, 3, 5, 6 and 7 arrive, newest range first. The third
        // ACK marks segment 1 as lost; by the fifth, three segments above segment 4 have arrived
        // as well.
        const std::vector<std::pair<u32, u32>> reports[] = {
            {{segment(2), segment(3)}},
            {{segment(2), segment(4)}},
            {{segment(5), segment(6)}, {segment(2), segment(4)}},
            {{segment(5), segment(7)}, {segment(2), segment(4)}},
            {{segment(5), segment(8)}, {segment(2), segment(4)}},
        };
        std::vector<u32> resent;
        for (const auto& report : reports) {
            // Without SACK the same five ACKs are plain duplicates, which say that something
            // arrived but not what.
            deliver(peer_seq_, segment(1), ack, {}, 512, sack ? sack_option(report) : ByteBuffer{}, from);
            for (const Seg& out : drain())
                if (out.seq < segment(10)) resent.push_back(out.seq);
        }
        // The sender without SACK learns of segment 4 only from an ACK that covers segment 1, and
        // none is sent here.
        const std::vector<u32> expected =
            sack ? std::vector<u32>{segment(1), segment(4)} : std::vector<u32>{segment(1)};
        EXPECT_EQ(resent, expected) << (sack ? "with SACK" : "without SACK");
    }
}

TEST_F(SackTest, SegmentsWithAnOlderTimestampAreDropped) {
    const SocketHandle socket = establish_with(false, true);
    // 999 is older than the 1001 from the handshake, so the segment counts as a stray old
    // duplicate. It is dropped although its sequence number fits exactly.
    deliver(peer_seq_, iss_ + 1, ack, pattern(100), 512, timestamps_option(999, 0));
    EXPECT_EQ(stack_.receive_fill(socket), 0u);
    auto out = drain();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].ack, peer_seq_);
    // The same bytes with a timestamp equal to the last one are accepted; only a smaller one is
    // refused.
    deliver(peer_seq_, iss_ + 1, ack, pattern(100), 512, timestamps_option(1001, 0));
    EXPECT_EQ(stack_.receive_fill(socket), 100u);
}

// A reset closes the connection only if it hits the next expected number exactly. Elsewhere in the
// window it draws an ACK, so that a peer that really lost the connection can answer with an exact
// one; outside it is ignored. A SYN draws an ACK wherever it lies.
TEST_F(StackTest, ResetsAndSynsFollowRfc5961) {
    struct Case {
        const char* name;
        u32 seq_offset;
        u8 flags;
        TcpState state_after;
        std::size_t replies;
    };
    const Case cases[] = {
        {"exact reset", 0, rst, TcpState::closed, 0},
        {"reset in window", 100, rst, TcpState::established, 1},
        {"reset outside the window", 1000000, rst, TcpState::established, 0},
        {"syn", 0, syn, TcpState::established, 1},
        {"syn outside the window", 1000000, syn, TcpState::established, 1},
    };
    for (const auto& c : cases) {
        const auto socket = establish();
        deliver(peer_seq_ + c.seq_offset, 0, c.flags);
        EXPECT_EQ(stack_.state(socket), c.state_after) << c.name;
        const auto out = drain();
        EXPECT_EQ(out.size(), c.replies) << c.name;
        if (!out.empty()) {
            EXPECT_EQ(out[0].flags, ack) << c.name;
            EXPECT_EQ(out[0].ack, peer_seq_) << c.name;
        }
        // Frees the endpoints for the next case, since the established socket would otherwise
        // still hold them.
        stack_.remove(socket);
    }
}

TEST_F(StackTest, AckOfUnsentDataIsAnsweredAndDropped) {
    const auto socket = establish();
    // Nothing beyond iss_ + 1 has been sent, so this ACK is impossible. The data with it is
    // dropped too, even though it is in order.
    deliver(peer_seq_, iss_ + 5000, ack, pattern(10));
    EXPECT_EQ(stack_.receive_fill(socket), 0u);
    const auto out = drain();
    ASSERT_EQ(out.size(), 1u);
    // The answer shows the true position of both sides, from which the peer can correct itself.
    EXPECT_EQ(out[0].seq, iss_ + 1);
    EXPECT_EQ(out[0].ack, peer_seq_);
}

TEST_F(StackTest, PassiveClose) {
    const auto socket = establish();
    deliver(peer_seq_, iss_ + 1, ack | fin, pattern(5));
    EXPECT_EQ(stack_.state(socket), TcpState::close_wait);
    auto out = drain();
    ASSERT_EQ(out.size(), 1u);
    // Five bytes and the FIN, which counts as one.
    EXPECT_EQ(out[0].ack, peer_seq_ + 6);
    // The peer has finished sending, but this side may still send until it closes too.
    EXPECT_EQ(stack_.send(socket, pattern(10)), 10u);
    stack_.close(socket);
    out = drain();
    ASSERT_EQ(out.size(), 1u);  // the FIN rides on the data
    EXPECT_EQ(out[0].flags, ack | psh | fin);
    EXPECT_EQ(stack_.state(socket), TcpState::last_ack);
    // iss_ + 1 for the SYN, then 10 bytes and the FIN: iss_ + 12 acknowledges everything, and the
    // socket closes without time-wait.
    deliver(peer_seq_ + 6, iss_ + 12, ack);
    EXPECT_EQ(stack_.state(socket), TcpState::closed);
}

TEST_F(StackTest, ActiveCloseThroughTimeWait) {
    const auto socket = establish();
    stack_.close(socket);
    auto out = drain();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].flags, ack | fin);
    // Acknowledges the FIN alone; the peer has not closed its own direction yet.
    deliver(peer_seq_, iss_ + 2, ack);
    EXPECT_EQ(stack_.state(socket), TcpState::fin_wait_2);
    deliver(peer_seq_, iss_ + 2, ack, pattern(3));  // half-closed: the peer may still send
    EXPECT_EQ(stack_.receive_fill(socket), 3u);
    deliver(peer_seq_ + 3, iss_ + 2, ack | fin);
    EXPECT_EQ(stack_.state(socket), TcpState::time_wait);
    out = drain();
    ASSERT_EQ(out.size(), 1u);
    // Three bytes and the peer's FIN.
    EXPECT_EQ(out[0].ack, peer_seq_ + 4);
    // Time-wait lasts 60 s here, after which the socket closes by itself.
    advance(60000);
    EXPECT_EQ(stack_.state(socket), TcpState::closed);
}

TEST_F(StackTest, SimultaneousCloseGoesThroughClosing) {
    const auto socket = establish();
    stack_.close(socket);
    drain();
    // The peer's FIN crosses ours: its ACK stops at iss_ + 1 and does not cover our FIN, which
    // leads to closing and not to time-wait.
    deliver(peer_seq_, iss_ + 1, ack | fin);
    EXPECT_EQ(stack_.state(socket), TcpState::closing);
    // Our FIN is acknowledged now, and with the peer's already in, the wait begins.
    deliver(peer_seq_ + 1, iss_ + 2, ack);
    EXPECT_EQ(stack_.state(socket), TcpState::time_wait);
}

TEST_F(StackTest, AbortSendsReset) {
    const auto socket = establish();
    stack_.abort(socket);
    const auto out = drain();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].flags, rst | ack);
    // The reset has to carry the next number the peer expects, or the peer would not take it as
    // exact.
    EXPECT_EQ(out[0].seq, iss_ + 1);
    EXPECT_EQ(stack_.state(socket), TcpState::closed);

    // A held SYN-ACK that is aborted: the player learns of it from a reset that fits its SYN.
    const auto held = open_listen(65536, true);
    deliver(9000, 0, syn);
    stack_.abort(held);
    const auto held_out = drain();
    ASSERT_EQ(held_out.size(), 1u);
    EXPECT_EQ(held_out[0].flags, rst | ack);
    // The player has seen no number of ours yet, so it can only recognise the reset by the
    // acknowledgment of its SYN, 9000 + 1.
    EXPECT_EQ(held_out[0].ack, 9001u);
}

TEST_F(StackTest, SocketsAreServedRoundRobin) {
    const Ipv4Endpoint second_player{Ipv4Address(192, 0, 2, 1), 50000};
    // The second handshake runs by hand, as establish() always uses the default player.
    const auto first = establish();
    const u32 first_iss = iss_;
    const auto second = open_listen(65536, false, 0, 0, second_player);
    deliver(100, 0, syn, {}, 65535, mss_option(1460), second_player);
    const u32 second_iss = drain().at(0).seq;
    deliver(101, second_iss + 1, ack, {}, 65535, {}, second_player);
    (void)first_iss;

    EXPECT_EQ(stack_.send(first, pattern(5000)), 5000u);
    EXPECT_EQ(stack_.send(second, pattern(5000)), 5000u);
    const auto out = drain();
    ASSERT_GE(out.size(), 4u);
    // Each socket has several segments ready, so serving one until it is empty would show the same
    // destination twice in a row.
    for (std::size_t i = 1; i < 4; ++i) EXPECT_NE(out[i].destination, out[i - 1].destination);
}

TEST_F(StackTest, RefusedDeviceBufferKeepsOutputPending) {
    const auto socket = establish();
    EXPECT_EQ(stack_.send(socket, pattern(10)), 10u);
    device_.refuse = true;
    // The device gives out no buffer, so nothing is sent. The data must stay queued and go out
    // whole on the next attempt.
    EXPECT_FALSE(stack_.transmit());
    device_.refuse = false;
    const auto out = drain();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].payload.size(), 10u);
}

TEST_F(StackTest, BrokenPacketsAreDropped) {
    const auto socket = establish();
    ByteBuffer bad = make_tcp_packet({player, server, peer_seq_, iss_ + 1, ack, 100, {}, pattern(10)});
    // Flips one payload bit after the checksum was computed, so the headers still look right and
    // only the checksum can reveal it.
    bad.back() ^= 1;
    stack_.receive(bad);
    stack_.receive(test::make_udp_packet(player, server, pattern(4)));
    // The UDP packet is well formed, but this stack handles TCP only and counts it as dropped as
    // well.
    EXPECT_EQ(stack_.counters().packets_dropped, 2u);
    EXPECT_EQ(stack_.receive_fill(socket), 0u);
}

TEST(StackIsn, DependsOnSeedAndTuple) {
    CaptureDevice device;
    auto syn_ack_seq = [&](u64 seed, u16 port) {
        // A new stack for each call leaves seed and port as the only inputs that vary; otherwise a
        // second call could differ because of the first.
        Stack stack(device, {1500, seed});
        ByteBuffer rx(1000), tx(1000);
        auto h = stack.open({rx, tx});
        const Ipv4Endpoint remote{Ipv4Address(10, 0, 0, 1), port}, local{Ipv4Address(10, 0, 0, 2), 80};
        EXPECT_TRUE(stack.listen(*h, {remote, local}).has_value());
        stack.receive(make_tcp_packet({remote, local, 1, 0, syn, 100, {}, {}}));
        EXPECT_TRUE(stack.transmit());
        const u32 seq = parse(device.sent.back()).seq;
        device.sent.clear();
        return seq;
    };
    // Equal inputs give equal numbers, which keeps tests repeatable. A change of seed or port
    // alone has to change the result.
    EXPECT_EQ(syn_ack_seq(1, 1000), syn_ack_seq(1, 1000));
    EXPECT_NE(syn_ack_seq(1, 1000), syn_ack_seq(2, 1000));
    EXPECT_NE(syn_ack_seq(1, 1000), syn_ack_seq(1, 1001));
}

}  // namespace
}  // namespace veskaloom::netstack
