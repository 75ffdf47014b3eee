// A link that is up: player data both ways, the checks on every received datagram, rekeying,
// closes from either side and silence.

#include <gtest/gtest.h>

#include "link_test_support.hpp"
#include "testkit/log_capture.hpp"

namespace veskaloom::link::test {
namespace {

using edgesim::HandshakeAnswer;
using proto::CloseReason;
using proto::EnvelopeKind;
using proto::make_sequence;
using Kind = LinkReceiveOutcome::Kind;

// Passes sealed datagrams between a link and a simulated PoP and checks the outcome, drop reason,
// counters and events on both sides. Typically a test brings the link up, then uses h.receive when
// the outcome of a single datagram matters, or queues messages at the PoP and lets settle deliver
// them. The tests lean on state that outlives one datagram: the send counter shared by data and
// control, the record of received counters, and the current and previous sessions around a rekey.
// Timing tests stop on both sides of a limit, so a change from "longer than" to "at least" shows
// up.
ByteBuffer player_packet(std::size_t size, u8 fill) { return ByteBuffer(size, fill); }

// Gives the plain body of a keepalive echo, for tests that seal it themselves under a chosen kind
// and sequence. The 24 bytes are scratch space, trimmed to the length that the encoder returns.
ByteBuffer echo_body(u64 send_time_us) {
    proto::KeepaliveEcho echo;
    echo.send_time_us = send_time_us;
    ByteBuffer body(24);
    body.resize(*proto::encode_message(echo, body));
    return body;
}

TEST(LinkSession, PlayerPacketsTravelBothWays) {
    Harness h;
    h.bring_up();
    // 1444 bytes is the largest player packet this link takes; the sealing test shows 1445 being
    // refused.
    const ByteBuffer down = player_packet(1444, 0xAB);
    ASSERT_TRUE(h.pop.send_player_packet(h.session().id, down));
    h.settle();
    EXPECT_EQ(h.delivered, std::vector<ByteBuffer>{down});
    EXPECT_EQ(h.link.counters.data_packets_received, 1u);
    EXPECT_EQ(h.link.counters.data_bytes_received, 1444u);

    const ByteBuffer up = player_packet(60, 0x45);
    std::array<u8, proto::k_max_datagram_len> buffer{};
    auto length = link_seal_data(h.link, up, buffer);
    ASSERT_TRUE(length);
    // Sealing adds 28 bytes to the packet: 60 + 28 = 88.
    EXPECT_EQ(*length, 88u);
    // link_seal_data writes into the caller's buffer and leaves sending to the caller, so the test
    // carries the datagram to the PoP itself.
    h.pop.receive(h.now, k_agent_address, ByteView(buffer).first(*length));
    auto packets = h.pop.take_player_packets();
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].packet, up);
    EXPECT_EQ(h.link.counters.data_packets_sent, 1u);
    // The byte counters count the player packet without the envelope, hence 60 here and not 88.
    EXPECT_EQ(h.link.counters.data_bytes_sent, 60u);
}

TEST(LinkSession, DataAndControlShareOneCounterWithoutGaps) {
    Harness h;
    link_assign_role(h.link, LinkRole::active, h.link.epoch, h.now);
    h.bring_up();
    std::array<u8, proto::k_max_datagram_len> buffer{};
    for (int i = 0; i < 40; ++i) {
        // Moving the clock lets the timer send keepalives between the data packets, which mixes
        // the two users of the counter.
        h.run_until(h.now + 100);
        auto length = link_seal_data(h.link, player_packet(100, static_cast<u8>(i)), buffer);
        ASSERT_TRUE(length);
        h.pop.receive(h.now, k_agent_address, ByteView(buffer).first(*length));
    }
    const edgesim::PopSession& session = h.session();
    EXPECT_EQ(h.pop.take_player_packets().size(), 40u);
    // This guards the checks below: without a fair number of keepalives in between, they would say
    // nothing about sharing the counter.
    EXPECT_GT(session.keepalives, 10u);
    EXPECT_EQ(session.agent_counters.highest(), h.link.current->send_counter);
    // Counters start at 1, so when the number accepted equals the highest one seen, each value up
    // to it arrived exactly once. A separate counter for control would show up as replays, a
    // skipped value as a difference here.
    EXPECT_EQ(session.agent_counters.accepted(), session.agent_counters.highest());
    EXPECT_EQ(h.pop.drops().replay, 0u);
}

TEST(LinkSession, SealingRefusesWhatCannotBeSent) {
    Harness h;
    std::array<u8, proto::k_max_datagram_len> buffer{};
    const ByteBuffer packet = player_packet(100, 1);
    h.start();
    // start() has begun the handshake, but its reply is not delivered until settle(), so there is
    // no session to seal with.
    EXPECT_FALSE(link_seal_data(h.link, packet, buffer));  // not up yet
    h.settle();
    ASSERT_EQ(h.link.state, LinkState::up);
    EXPECT_FALSE(link_seal_data(h.link, player_packet(1445, 1), buffer));
    // A 100 byte packet needs 100 + 28 = 128 bytes of output. One byte less must be refused rather
    // than written past the end.
    EXPECT_FALSE(link_seal_data(h.link, packet, std::span(buffer).first(127)));
    EXPECT_TRUE(link_seal_data(h.link, packet, std::span(buffer).first(128)));

    // An exhausted counter sends nothing more, data or control.
    h.link.current->send_counter = proto::k_max_sequence_counter - 1;
    EXPECT_TRUE(link_seal_data(h.link, packet, buffer));
    EXPECT_FALSE(link_seal_data(h.link, packet, buffer));
    EXPECT_FALSE(link_send_control(h.link, proto::Close{CloseReason::shutdown}));
    // The counter rests at its maximum. Wrapping round would repeat sequence numbers already used
    // in this session.
    EXPECT_EQ(h.link.current->send_counter, proto::k_max_sequence_counter);
}

// A row describes one datagram that is received twice, with the outcome expected each time.
struct ReceiveCase {
    const char* name;
    EnvelopeKind kind;
    u64 sequence;
    bool player_data;  // the payload is a player packet, else a keepalive echo body
    Kind first;
    Kind second;  // the same datagram again
    // This is the reason for the second copy. When the first is dropped too, the count check
    // requires the same reason for both.
    std::optional<PacketDropReason> reason;
};

class LinkReceiveChecks : public ::testing::TestWithParam<ReceiveCase> {};

TEST_P(LinkReceiveChecks, DropsWithTheReasonOfTheFailedCheck) {
    const ReceiveCase& c = GetParam();
    Harness h;
    h.bring_up();
    const ByteBuffer payload = c.player_data ? player_packet(40, 7) : echo_body(0);
    // The test chooses the kind and sequence itself, so it can build datagrams that are correctly
    // sealed and yet break one receive rule.
    auto datagram = h.pop.seal_with_sequence(h.session().id, c.kind, c.sequence, payload);
    ASSERT_TRUE(datagram);
    // The comparison is made against a snapshot, so that drops from bringing the link up would not
    // disturb it.
    const DropCounts before = h.link.drops;
    const LinkReceiveOutcome first = h.receive(*datagram);
    EXPECT_EQ(first.kind, c.first);
    const LinkReceiveOutcome second = h.receive(*datagram);
    EXPECT_EQ(second.kind, c.second);
    if (c.reason) {
        EXPECT_EQ(second.reason, *c.reason);
        // Both copies count when the first is already dropped, giving 2; otherwise just the repeat
        // does, giving 1.
        const u64 drops = (c.first == Kind::dropped ? 1 : 0) + 1;
        EXPECT_EQ(h.link.drops.count(*c.reason) - before.count(*c.reason), drops);
    }
}

// make_sequence takes a lane and a counter. Data passes once on lanes 0 and 1, while on lane 2
// even the first copy counts as a replay. Control is taken on lane 1 and unexpected on lane 0. The
// unexpected and malformed cases give the same reason twice, so those checks must come before the
// replay check; otherwise the second copy would be reported as a replay.
INSTANTIATE_TEST_SUITE_P(
    Cases, LinkReceiveChecks,
    ::testing::Values(ReceiveCase{"data_lane0_once", EnvelopeKind::to_agent, make_sequence(0, 5), true,
                                  Kind::data, Kind::dropped, PacketDropReason::replay},
                      ReceiveCase{"data_lane1_once", EnvelopeKind::to_agent, make_sequence(1, 500), true,
                                  Kind::data, Kind::dropped, PacketDropReason::replay},
                      ReceiveCase{"data_lane2", EnvelopeKind::to_agent, make_sequence(2, 5), true,
                                  Kind::dropped, Kind::dropped, PacketDropReason::replay},
                      ReceiveCase{"control_lane0", EnvelopeKind::control, make_sequence(0, 5), false,
                                  Kind::dropped, Kind::dropped, PacketDropReason::unexpected},
                      ReceiveCase{"control_lane1_once", EnvelopeKind::control, make_sequence(1, 100), false,
                                  Kind::handled, Kind::dropped, PacketDropReason::replay},
                      ReceiveCase{"counter_zero", EnvelopeKind::to_agent, make_sequence(0, 0), true,
                                  Kind::dropped, Kind::dropped, PacketDropReason::malformed},
                      ReceiveCase{"from_agent_kind", EnvelopeKind::from_agent, make_sequence(0, 5), true,
                                  Kind::dropped, Kind::dropped, PacketDropReason::unexpected}),
    case_name<ReceiveCase>);

TEST(LinkReceive, CountersAcceptedOnceWithinTheWindowAndRefusedBeyondIt) {
    Harness h;
    h.bring_up();
    const u64 id = h.session().id;
    const ByteBuffer packet = player_packet(20, 1);
    // Each call seals a fresh datagram on lane 0, so a repeated counter is judged by its number.
    auto at = [&](u64 counter) {
        return h.receive(
            *h.pop.seal_with_sequence(id, EnvelopeKind::to_agent, make_sequence(0, counter), packet));
    };
    // The highest counter goes first, because it places the window for the older ones that follow.
    EXPECT_EQ(at(1959).kind, Kind::data);
    EXPECT_EQ(at(1000).kind, Kind::data);  // 959 behind
    EXPECT_EQ(at(1000).reason, PacketDropReason::replay);
    // Counter 999 was never received, but it lies outside the window of 960 values that ends at
    // 1959. The link can no longer tell whether it is new, so it counts it as a replay.
    EXPECT_EQ(at(999).reason, PacketDropReason::replay);  // 960 behind
    EXPECT_EQ(h.link.drops.count(PacketDropReason::replay), 2u);
}

TEST(LinkReceive, AForgedDatagramLeavesTheWindowAlone) {
    Harness h;
    h.bring_up();
    const u64 id = h.session().id;
    ByteBuffer genuine =
        *h.pop.seal_with_sequence(id, EnvelopeKind::to_agent, make_sequence(0, 9), player_packet(30, 3));
    ByteBuffer forged = genuine;
    // Changing one bit of the last byte leaves the header and its counter intact, so the datagram
    // reaches the authentication check and fails there.
    forged.back() ^= 1;
    EXPECT_EQ(h.receive(forged).reason, PacketDropReason::bad_mac);
    // The genuine datagram has the same counter 9 and is still accepted, so a counter is recorded
    // only after authentication has succeeded. Recording it earlier would let a damaged copy block
    // the real one.
    EXPECT_EQ(h.receive(genuine).kind, Kind::data);
    EXPECT_EQ(h.link.drops.count(PacketDropReason::bad_mac), 1u);
}

TEST(LinkReceive, EnvelopeAndSessionFailures) {
    Harness h;
    h.bring_up();
    const u64 id = h.session().id;
    // The variants below are each cut or altered from this valid datagram in one place, so the
    // reason reported belongs to that one change.
    ByteBuffer good =
        *h.pop.seal_with_sequence(id, EnvelopeKind::to_agent, make_sequence(0, 3), player_packet(30, 3));

    ByteBuffer other_version = good;
    other_version[0] = 2;
    EXPECT_EQ(h.receive(other_version).reason, PacketDropReason::bad_version);

    ByteBuffer other_session = good;
    // The session id is stored big-endian in the eight bytes from offset 4. The datagram is not
    // sealed again, and the reason is still unknown_session: the lookup comes before
    // authentication, which needs the session.
    store_be64(&other_session[4], id + 1);
    EXPECT_EQ(h.receive(other_session).reason, PacketDropReason::unknown_session);

    // An envelope with an empty payload would already take 28 bytes, so 27 cannot hold one.
    EXPECT_EQ(h.receive(ByteView(good).first(27)).reason, PacketDropReason::malformed);

    // An unauthenticated message the agent does not take.
    ByteBuffer ping(64);
    ping.resize(*proto::encode_unauthenticated_control(proto::Ping{5, 3}, ping));
    EXPECT_EQ(h.receive(ping).reason, PacketDropReason::unexpected);

    // An error other than an unsupported version.
    ByteBuffer error(64);
    const u8 detail[] = {1, 2};
    error.resize(
        *proto::encode_unauthenticated_control(proto::ErrorMsg{proto::ErrorMsg::Other{7, detail}}, error));
    EXPECT_EQ(h.receive(error).reason, PacketDropReason::unexpected);

    // A handshake reply without a handshake in flight is ignored, not counted.
    ByteBuffer reply(64);
    const u8 noise[] = {1};
    reply.resize(*proto::encode_unauthenticated_control(proto::HandshakeReplyMsg{1, noise}, reply));
    // The link is up and its handshake finished, so a reply like this can simply be a late
    // duplicate; counting it as a drop would make a normal event look like a fault.
    EXPECT_EQ(h.receive(reply).kind, Kind::handled);

    for (PacketDropReason reason :
         {PacketDropReason::bad_version, PacketDropReason::unknown_session, PacketDropReason::malformed}) {
        EXPECT_EQ(h.link.drops.count(reason), 1u) << drop_reason_text(reason);
    }
    // The two are the ping and the error; the handshake reply added nothing.
    EXPECT_EQ(h.link.drops.count(PacketDropReason::unexpected), 2u);
    EXPECT_EQ(h.link.drops.count(PacketDropReason::bad_mac), 0u);
    EXPECT_EQ(h.link.state, LinkState::up);
}

TEST(LinkReceive, AnUnreadableControlBodyStillUsesItsCounter) {
    Harness h;
    h.bring_up();
    const u8 body[] = {0x0d};
    ByteBuffer datagram =
        *h.pop.seal_with_sequence(h.session().id, EnvelopeKind::control, make_sequence(1, 500), body);
    // The datagram is correctly sealed, so its counter is recorded before the body is parsed. That
    // is why the second copy is a replay and not malformed again. Compare the forged datagram
    // above, which leaves no trace.
    EXPECT_EQ(h.receive(datagram).reason, PacketDropReason::malformed);
    EXPECT_EQ(h.receive(datagram).reason, PacketDropReason::replay);
}

TEST(LinkReceive, MessagesMeantForThePopAreCountedAsUnexpected) {
    Harness h;
    h.bring_up();
    const u64 id = h.session().id;
    // These messages are properly sealed in the live session and readable, so only their direction
    // is wrong. They are counted, but do not harm the link.
    ASSERT_TRUE(h.pop.send_control(id, proto::Keepalive{}));
    ASSERT_TRUE(h.pop.send_control(id, proto::PageRequest{0}));
    ASSERT_TRUE(h.pop.send_control(id, proto::MeshMessage{40, {}}));
    h.settle();
    EXPECT_EQ(h.link.drops.count(PacketDropReason::unexpected), 3u);
    EXPECT_EQ(h.link.state, LinkState::up);
}

TEST(LinkReceive, PlayerReportPartsBecomeEvents) {
    Harness h;
    h.bring_up();
    proto::PlayerSample sample;
    sample.player_ip = {203, 0, 113, 9};
    sample.player_port = 50000;
    sample.entry_pop = 3;
    sample.via_pop = k_pop_id;
    const std::vector<proto::PlayerSample> samples{sample, sample};
    proto::PlayerReportPart part;
    part.report_sequence = 77;
    // Index 1 of 2 arrives without part 0 before it and still becomes an event at once: the link
    // passes parts on as they come and leaves joining them to the consumer.
    part.part_index = 1;
    part.part_count = 2;
    part.forwarded = true;
    part.samples = samples;
    ASSERT_TRUE(h.pop.send_control(h.session().id, part));
    h.settle();
    const std::vector<LinkEvent::ReportPart> expected{{samples, 77, 1, 2, true}};
    EXPECT_EQ(h.events_of<LinkEvent::ReportPart>(), expected);
}

TEST(LinkRekey, TheOldSessionStaysAcceptableFor30SecondsAfterARekey) {
    Harness h;
    h.bring_up();
    const u64 old_id = h.session().id;
    h.run_until(k_rekey_interval_ms - 1);
    // One millisecond before the interval the first session must still be in use.
    EXPECT_EQ(h.link.current->session_id, old_id);

    h.run_until(k_rekey_interval_ms);
    ASSERT_TRUE(h.link.current);
    const u64 new_id = h.link.current->session_id;
    EXPECT_NE(new_id, old_id);
    ASSERT_TRUE(h.link.previous);
    // The replaced session moves to previous instead of being dropped, so datagrams the PoP sealed
    // with it shortly before the change can still be opened.
    EXPECT_EQ(h.link.previous->session_id, old_id);
    EXPECT_EQ(h.link.state, LinkState::up);
    EXPECT_EQ(h.events_of<LinkEvent::Up>().size(), 1u);  // a rekey is no new link
    // The first keepalive on the new session announces the inner MTU.
    ASSERT_TRUE(h.pop.session(new_id)->last_keepalive);
    EXPECT_EQ(h.pop.session(new_id)->last_keepalive->inner_mtu, h.link.inner_mtu);

    const ByteBuffer packet = player_packet(50, 9);
    h.run_until(k_rekey_interval_ms + 29999);
    // The PoP seals with the old session on purpose, in the last millisecond of its grace period.
    ASSERT_TRUE(h.pop.send_player_packet(old_id, packet));
    h.settle();
    EXPECT_EQ(h.delivered.size(), 1u);

    h.run_until(k_rekey_interval_ms + 30000);
    EXPECT_FALSE(h.link.previous);
    ASSERT_TRUE(h.pop.send_player_packet(old_id, packet));
    // The outbox is taken by hand instead of calling settle(), so that the outcome of this one
    // datagram can be read.
    auto outbox = h.pop.take_outbox();
    ASSERT_EQ(outbox.size(), 1u);
    EXPECT_EQ(h.receive(outbox[0].bytes).reason, PacketDropReason::unknown_session);
    ASSERT_TRUE(h.pop.send_player_packet(new_id, packet));
    h.settle();
    // The count rises from 1 to 2 through the packet on the new session; the refused one in
    // between was not delivered.
    EXPECT_EQ(h.delivered.size(), 2u);
}

// Pushes the send counter past the rekey mark and runs the timer at once; gives the time it ran.
u64 run_due_rekey(Harness& h) {
    // Setting the counter directly reaches the rekey condition without sending that many
    // datagrams. It stays past the mark on the old session until a rekey succeeds.
    h.link.current->send_counter = k_rekey_counter + 1;
    const u64 start = h.now;
    link_on_timer(h.link, start, h.context);
    h.settle();
    // The caller needs the start time because retries, the timeout and the next rekey are all
    // reckoned from it.
    return start;
}

TEST(LinkRekey, ACounterPast2To55RekeysAtOnce) {
    Harness h;
    h.bring_up();
    const u64 old_id = h.session().id;
    run_due_rekey(h);
    EXPECT_NE(h.link.current->session_id, old_id);
    // The new session counts from its own beginning instead of carrying on from the old counter.
    EXPECT_EQ(h.link.current->send_counter, 1u);  // the keepalive that follows the rekey
}

TEST(LinkRekey, ATimedOutRekeyKeepsTheSessionAndWaits30Seconds) {
    Harness h;
    h.bring_up();
    const u64 id = h.session().id;
    h.pop.set_handshake_answer(HandshakeAnswer::ignore());
    const u64 start = run_due_rekey(h);
    h.run_until(start + 5000);
    // A failed rekey is not a failed link: the existing session still works, so there is neither a
    // Down event nor a move to backoff.
    EXPECT_EQ(h.link.state, LinkState::up);
    EXPECT_EQ(h.link.current->session_id, id);
    EXPECT_FALSE(h.link.handshake);
    // The attempt times out five seconds after it began, and the pause of 30 seconds is added to
    // that. The send counter is still past its mark, so without this time the next timer would
    // start another rekey immediately.
    EXPECT_EQ(h.link.rekey_retry_at, start + 5000 + 30000);
    EXPECT_TRUE(h.events_of<LinkEvent::Down>().empty());

    auto initiations = h.times_of(proto::message_type::handshake_initiation);
    // The leading 0 is the handshake that opened the link; the other five belong to the rekey and
    // keep the one second spacing.
    EXPECT_EQ(initiations,
              (std::vector<u64>{0, start, start + 1000, start + 2000, start + 3000, start + 4000}));
    // The retry waits for the first timer from then on; timers run at least once a second.
    h.pop.set_handshake_answer(HandshakeAnswer::accept());
    h.run_until(start + 5000 + 29999);
    EXPECT_EQ(h.link.current->session_id, id);
    // The pause ends at start + 35000. The extra second allows for the timer that notices it.
    h.run_until(start + 5000 + 31000);
    EXPECT_NE(h.link.current->session_id, id);
    EXPECT_GE(h.times_of(proto::message_type::handshake_initiation).back(), start + 35000);
}

TEST(LinkRekey, ARekeyThatCannotBeBuiltKeepsTheSessionAndWaits30Seconds) {
    Harness h;
    h.bring_up();
    const u64 id = h.session().id;
    h.agent_random.failing = true;
    const u64 start = run_due_rekey(h);
    h.run_until(start + 29999);
    EXPECT_EQ(h.link.state, LinkState::up);
    EXPECT_EQ(h.link.current->session_id, id);
    // Nothing was sent, so there is no timeout to wait out and the pause counts from the start
    // itself, five seconds earlier than after an unanswered rekey.
    EXPECT_EQ(h.link.rekey_retry_at, start + 30000);
    EXPECT_TRUE(h.events_of<LinkEvent::Down>().empty());
    // The one entry is the opening handshake, so the failed rekey put no initiation on the wire.
    EXPECT_EQ(h.times_of(proto::message_type::handshake_initiation), std::vector<u64>{0});

    // The next timer from then on rekeys; timers run at least once a second.
    h.agent_random.failing = false;
    h.run_until(start + 31000);
    EXPECT_NE(h.link.current->session_id, id);
}

struct CloseCase {
    const char* name;
    CloseReason reason;
    std::vector<LinkEvent> events;
    LinkState state;
    u64 wait;  // with the lowest factor
    // This is the text after the fixed part of the log line; a reason without a name appears with
    // its number, as in Other(9).
    std::string logged;
};

class LinkClose : public ::testing::TestWithParam<CloseCase> {};

TEST_P(LinkClose, ACloseFromThePopEndsTheSession) {
    const CloseCase& c = GetParam();
    Harness h;
    h.bring_up();
    // Events from bringing the link up are cleared so that the list can be compared exactly with
    // those of the close.
    h.events.clear();
    // A close at 1000 instead of 0 makes the times below tell something: a field left at zero or a
    // wait without the current time would show.
    h.run_until(1000);
    auto& logs = veskaloom::test::LogCapture::instance();
    logs.take();
    h.agent_random.backoff_draw = 0;
    ASSERT_TRUE(h.pop.close_session(h.session().id, c.reason));
    h.settle();
    EXPECT_EQ(h.events, c.events);
    EXPECT_EQ(h.link.state, c.state);
    EXPECT_FALSE(h.link.current);
    EXPECT_EQ(h.link.retry_at, 1000 + c.wait);
    EXPECT_EQ(h.link.down_since, 1000u);
    EXPECT_FALSE(h.link.up_since);
    // A close by the PoP counts as a failure and so lengthens the wait after the next one.
    EXPECT_EQ(h.link.failures, 1u);
    EXPECT_EQ(logs.take(),
              std::vector<std::string>{"INFO veskaloom_agent::link: PoP closed the session: " + c.logged});
}

// Builds the Down event for a given close reason, including values without an enumerator, such as
// the 9 used in the last case.
const LinkEvent down_by(CloseReason reason) {
    return {LinkEvent::Down{LinkDownReason::closed_by_pop(reason)}};
}

// Two reasons differ from the plain Down event. Draining first raises its own event, and Down
// follows. Suspended is treated like a handshake refusal with status 2: it raises Refused instead
// of Down, ends in refused and waits half of 10000 ms, not half of 1000.
INSTANTIATE_TEST_SUITE_P(
    Reasons, LinkClose,
    ::testing::Values(CloseCase{"unspecified",
                                CloseReason::unspecified,
                                {down_by(CloseReason::unspecified)},
                                LinkState::backoff,
                                500,
                                "Unspecified"},
                      CloseCase{"shutdown",
                                CloseReason::shutdown,
                                {down_by(CloseReason::shutdown)},
                                LinkState::backoff,
                                500,
                                "Shutdown"},
                      CloseCase{"replaced",
                                CloseReason::replaced,
                                {down_by(CloseReason::replaced)},
                                LinkState::backoff,
                                500,
                                "Replaced"},
                      CloseCase{"deselected",
                                CloseReason::deselected,
                                {down_by(CloseReason::deselected)},
                                LinkState::backoff,
                                500,
                                "Deselected"},
                      CloseCase{"draining",
                                CloseReason::draining,
                                {{LinkEvent::Draining{true}}, down_by(CloseReason::draining)},
                                LinkState::backoff,
                                500,
                                "Draining"},
                      CloseCase{"suspended",
                                CloseReason::suspended,
                                {{LinkEvent::Refused{handshake::Refusal::from_status(2)}}},
                                LinkState::refused,
                                5000,
                                "Suspended"},
                      CloseCase{"other",
                                static_cast<CloseReason>(9),
                                {down_by(static_cast<CloseReason>(9))},
                                LinkState::backoff,
                                500,
                                "Other(9)"}),
    case_name<CloseCase>);

TEST(LinkClose, TheDownReasonReadsAsItsDebugForm) {
    EXPECT_EQ(LinkDownReason::closed_by_pop(CloseReason::draining).debug_text(), "ClosedByPop(Draining)");
    // A reason without a name keeps its number, so the text still identifies what the PoP sent.
    EXPECT_EQ(LinkDownReason::closed_by_pop(static_cast<CloseReason>(9)).debug_text(),
              "ClosedByPop(Other(9))");
    EXPECT_EQ(LinkDownReason::silent().debug_text(), "Silent");
    EXPECT_EQ(LinkDownReason::handshake_timeout().debug_text(), "HandshakeTimeout");
}

TEST(LinkClose, ClosingTheLinkTellsThePop) {
    Harness h;
    h.bring_up();
    // The link gives up its session here, but the Close message has to be sealed with it first;
    // settle() then carries it to the PoP.
    link_close(h.link, CloseReason::deselected);
    h.settle();
    EXPECT_EQ(h.session().closed_by_agent, CloseReason::deselected);
    EXPECT_EQ(h.link.state, LinkState::closed);
    EXPECT_FALSE(h.link.current);
    // A closed link has nothing scheduled and asks for a distant wakeup of 60 seconds. Running
    // that timer sends nothing, so the link does not reopen by itself.
    EXPECT_EQ(link_next_wakeup(h.link, h.now), h.now + 60000);
    link_on_timer(h.link, h.now + 60000, h.context);
    EXPECT_TRUE(h.link.outgoing.empty());
}

TEST(LinkRole, ANewRoleOrEpochIsToldAtOnceAndAPromotionCountsSilenceFromThen) {
    Harness h;
    h.bring_up();  // a standby of epoch 5
    // Only the direction to the agent is cut. last_rx stops moving, while the PoP still receives
    // the keepalives that are checked below.
    h.drop_to_agent = [](ByteView) { return true; };
    h.run_until(h.link.last_rx + 4000);  // within the standby limit, far past the active one
    const u64 keepalives = h.link.counters.keepalives_sent;

    // Repeating the present role and epoch must send nothing, or a caller that reassigns them
    // regularly would cause needless keepalives.
    link_assign_role(h.link, LinkRole::standby, 5, h.now);
    EXPECT_EQ(h.link.counters.keepalives_sent, keepalives);
    link_assign_role(h.link, LinkRole::active, 6, h.now);
    EXPECT_EQ(h.link.counters.keepalives_sent, keepalives + 1);
    h.settle();
    EXPECT_TRUE(h.session().last_keepalive->active);
    EXPECT_EQ(h.session().last_keepalive->epoch, 6u);

    const u64 promoted = h.now;
    // The last datagram is already more than 4000 ms old here. Measured from last_rx, the active
    // limit of 750 ms would take the link down as soon as it was promoted; measured from the
    // promotion, it has the full 750 ms.
    h.run_until(promoted + 750);
    EXPECT_EQ(h.link.state, LinkState::up);
    h.run_until(promoted + 751);
    EXPECT_EQ(h.link.state, LinkState::backoff);
}

struct SilenceCase {
    LinkRole role;
    u64 limit;
};

class LinkSilence : public ::testing::TestWithParam<SilenceCase> {};

TEST_P(LinkSilence, GoesDownOnceSilentLongerThanTheLimitOfItsRole) {
    Harness h;
    // The role is set before the link comes up, with the epoch unchanged, so the limit under test
    // applies from the beginning.
    link_assign_role(h.link, GetParam().role, h.link.epoch, h.now);
    h.bring_up();
    const u64 last_rx = h.link.last_rx;
    auto& logs = veskaloom::test::LogCapture::instance();
    h.drop_to_agent = [](ByteView) { return true; };
    // Silence of exactly the limit is still tolerated; the link goes down one millisecond later.
    h.run_until(last_rx + GetParam().limit);
    EXPECT_EQ(h.link.state, LinkState::up);
    // Draining the log at this point leaves only lines from the final millisecond for the search
    // below.
    logs.take();
    h.agent_random.backoff_draw = 0;
    h.run_until(last_rx + GetParam().limit + 1);
    EXPECT_EQ(h.link.state, LinkState::backoff);
    EXPECT_EQ(h.events.back(), LinkEvent{LinkEvent::Down{LinkDownReason::silent()}});
    // The wait starts when the silence is noticed, not at the last datagram: for an active link
    // that is last_rx + 751 + 500.
    EXPECT_EQ(h.link.retry_at, last_rx + GetParam().limit + 1 + 500);
    const std::vector<std::string> lines = logs.take();
    // The line is searched for rather than compared with the whole log, so other messages from the
    // same step do not fail the test.
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "INFO veskaloom_agent::link: link silent for " + std::to_string(GetParam().limit) +
                            " ms: down"),
              lines.end());
}

// An active link gives up after 750 ms and a standby after 5000 ms, so a silent active link is
// noticed much sooner.
INSTANTIATE_TEST_SUITE_P(Roles, LinkSilence,
                         ::testing::Values(SilenceCase{LinkRole::active, 750},
                                           SilenceCase{LinkRole::standby, 5000}));

}  // namespace
}  // namespace veskaloom::link::test
