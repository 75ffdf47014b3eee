// Opening a link: discovery, initiations and their retries, the handshake timeout, refusals and
// the backoff that follows each failure.

#include <gtest/gtest.h>

#include "link_test_support.hpp"
#include "testkit/log_capture.hpp"

namespace veskaloom::link::test {
namespace {

using edgesim::HandshakeAnswer;
using handshake::Refusal;
using proto::message_type::handshake_initiation;
using proto::message_type::ping;

// Drives a link against a simulated PoP on a clock that the tests move by hand, and checks its
// send times, events, state and next retry. The PoP's answer, the random draw and any earlier
// failure count are set before the link is opened, because the first attempt runs at time 0.
// run_until then carries the link through retries, timeouts and waits, and a test may change the
// PoP's answer between two calls to see the next attempt end differently. Tests that compare log
// lines drain the shared LogCapture first. Expected send times come from arithmetic series:
// range(0, 1000, 3) gives 0, 1000 and 2000.
std::vector<u64> range(u64 first, u64 step, std::size_t count) {
    std::vector<u64> out;
    for (std::size_t i = 0; i < count; ++i) out.push_back(first + i * step);
    return out;
}

TEST(LinkHandshake, OpensWithAKnownPopIdAndComesUp) {
    Harness h;
    h.open();
    EXPECT_EQ(h.link.state, LinkState::up);
    EXPECT_EQ(h.events_of<LinkEvent::Up>().size(), 1u);
    // A single initiation at time 0 shows that a link which knows the PoP id goes straight to the
    // handshake, without a discovery ping.
    EXPECT_EQ(h.times_of(handshake_initiation), std::vector<u64>{0});
    EXPECT_EQ(h.link.counters.initiations_sent, 1u);
    EXPECT_EQ(h.link.up_since, 0u);
    EXPECT_FALSE(h.link.down_since);
    ASSERT_TRUE(h.link.current);
    EXPECT_EQ(h.link.current->session_id, h.session().id);
    EXPECT_EQ(h.session().role, static_cast<u8>(LinkRole::standby));
    EXPECT_EQ(h.session().epoch, 5u);
    EXPECT_EQ(h.session().agent_name, "test agent");
    // The PoP told the agent where it saw it.
    ASSERT_TRUE(h.link.reflexive);
    EXPECT_EQ(h.link.reflexive, k_agent_address);
}

TEST(LinkHandshake, DiscoveryLearnsThePopIdFromThePong) {
    // Passing false leaves the link without a PoP id, so it has to discover one before it can
    // start a handshake.
    Harness h(false);
    int pongs_dropped = 0;
    h.drop_to_agent = [&](ByteView datagram) {
        // The type is tested first, so other datagrams do not advance the counter. The first two
        // pongs see 0 and 1 and are dropped; the third sees 2 and passes.
        return message_type_of(datagram) == proto::message_type::pong && pongs_dropped++ < 2;
    };
    h.open();
    EXPECT_EQ(h.link.state, LinkState::discovering);
    EXPECT_EQ(link_next_wakeup(h.link, h.now), 1000u);
    h.run_until(2000);
    // Pings at 0 and 1000 lose their pongs and the one at 2000 is answered, so the handshake
    // starts and finishes at 2000 as well.
    EXPECT_EQ(h.times_of(ping), range(0, 1000, 3));
    EXPECT_EQ(h.link.state, LinkState::up);
    EXPECT_EQ(h.link.pop.id, k_pop_id);
    ASSERT_EQ(h.events.size(), 3u);
    // The order matters to a consumer of events: the id is known before the link is up, and the
    // session info follows the Up event.
    EXPECT_EQ(h.events[0], LinkEvent{LinkEvent::PopIdentified{k_pop_id}});
    EXPECT_EQ(h.events[1], LinkEvent{LinkEvent::Up{}});
    EXPECT_TRUE(std::holds_alternative<LinkEvent::SessionInfo>(h.events[2].value));
    EXPECT_EQ(h.times_of(handshake_initiation), std::vector<u64>{2000});
}

TEST(LinkHandshake, APongWithAnotherTokenOrPopIdZeroIsIgnored) {
    Harness h(false);
    // Only start() is called, so the genuine pong has not been delivered yet and the ping with its
    // token is still outstanding for the loop to copy.
    h.start();
    ASSERT_TRUE(h.link.ping);
    // The first pong has a wrong token with a valid id, the second the right token with id 0. Each
    // breaks one condition, so neither check can hide the absence of the other.
    for (auto pong :
         {proto::Pong{h.link.ping->token + 1, k_pop_id, false}, proto::Pong{h.link.ping->token, 0, false}}) {
        ByteBuffer datagram(64);
        // The encoder returns the length it wrote, and the resize trims the 64 byte scratch buffer
        // to exactly that message.
        datagram.resize(*proto::encode_unauthenticated_control(pong, datagram));
        EXPECT_EQ(h.receive(datagram).kind, LinkReceiveOutcome::Kind::handled);
    }
    EXPECT_EQ(h.link.state, LinkState::discovering);
    EXPECT_FALSE(h.link.pop.id);
    // An ignored pong is reported as handled and does not appear in the drop counts.
    EXPECT_EQ(h.link.drops.total(), 0u);
}

// Pairs a raw random draw with the wait in milliseconds expected after a first failure.
struct TimeoutCase {
    u16 draw;
    u64 wait;
};

class LinkHandshakeTimeout : public ::testing::TestWithParam<TimeoutCase> {};

TEST_P(LinkHandshakeTimeout, FiveInitiationsOneSecondApartThenDownAndBackoff) {
    Harness h;
    h.pop.set_handshake_answer(HandshakeAnswer::ignore());
    h.agent_random.backoff_draw = GetParam().draw;
    h.open();
    // This is the last millisecond before the timeout: five initiations are out, the newest 999 ms
    // old, and nothing has been reported yet.
    h.run_until(4999);
    EXPECT_EQ(h.times_of(handshake_initiation), range(0, 1000, 5));
    EXPECT_TRUE(h.events.empty());
    EXPECT_EQ(h.link.state, LinkState::handshaking);

    h.run_until(5000);
    // The attempt ends one second after its fifth initiation. No sixth is sent at 5000; that
    // moment raises the Down event instead.
    EXPECT_EQ(h.events, std::vector<LinkEvent>{{LinkEvent::Down{LinkDownReason::handshake_timeout()}}});
    EXPECT_EQ(h.link.state, LinkState::backoff);
    EXPECT_EQ(h.link.failures, 1u);
    EXPECT_FALSE(h.link.handshake);
    EXPECT_EQ(h.link.retry_at, 5000 + GetParam().wait);

    // Stopping one millisecond short proves that the retry does not come early; the next step
    // proves that it is not late.
    h.run_until(h.link.retry_at - 1);
    EXPECT_EQ(h.times_of(handshake_initiation).size(), 5u);
    h.run_until(h.link.retry_at);
    EXPECT_EQ(h.times_of(handshake_initiation).back(), 5000 + GetParam().wait);
    EXPECT_EQ(h.link.state, LinkState::handshaking);
}

// The base of 1000 ms is scaled by (500 + draw mod 1001) / 1000. A draw of 500 gives 1000 ms; 2001
// leaves 1000 and gives 1500 ms; 1001 leaves 0 and gives 500 ms. The last two cases pin the
// modulus, which a clamp would not satisfy.
INSTANTIATE_TEST_SUITE_P(Draws, LinkHandshakeTimeout,
                         ::testing::Values(TimeoutCase{0, 500}, TimeoutCase{500, 1000},
                                           TimeoutCase{1000, 1500}, TimeoutCase{2001, 1500},
                                           TimeoutCase{1001, 500}));

TEST(LinkHandshake, AfterThreeFailuresEachAttemptSendsTwoInitiations) {
    Harness h;
    h.pop.set_handshake_answer(HandshakeAnswer::ignore());
    h.agent_random.backoff_draw = 0;  // each wait is half the capped base
    h.open();
    // The fourth attempt times out at 20500 and the next would start at 24500, so 22000 falls
    // inside the fourth wait.
    h.run_until(22000);
    // Waits of 500, 1000 and 2000 ms after the first three timeouts.
    std::vector<u64> expected = range(0, 1000, 5);
    // The first attempt times out at 5000 and waits 500 ms, so the second starts at 5500. That one
    // times out at 10500 and waits 1000 ms, which puts the third at 11500.
    for (u64 at : range(5500, 1000, 5)) expected.push_back(at);
    for (u64 at : range(11500, 1000, 5)) expected.push_back(at);
    // With three failures behind it the attempt has two initiations, so it times out at 20500, two
    // seconds after its start instead of five.
    expected.push_back(18500);
    expected.push_back(19500);
    EXPECT_EQ(h.times_of(handshake_initiation), expected);
    EXPECT_EQ(h.events_of<LinkEvent::Down>().size(), 4u);
    EXPECT_EQ(h.link.failures, 4u);
    // Three earlier failures double the base to 8000 ms, and the lowest factor halves it to 4000
    // ms.
    EXPECT_EQ(h.link.retry_at, 20500u + 4000);
}

TEST(LinkHandshake, AnInitiationThatCannotBeBuiltFailsTheAttemptAndBacksOff) {
    Harness h;
    auto& logs = veskaloom::test::LogCapture::instance();
    // LogCapture is one shared instance, so lines left by earlier code are drained before the
    // exact comparison below.
    logs.take();
    h.agent_random.failing = true;
    h.open();
    EXPECT_TRUE(h.sent.empty());
    EXPECT_EQ(logs.take(),
              std::vector<std::string>{
                  "WARN veskaloom_agent::link: could not build handshake: random source failed"});
    // A failure to build is reported with the same reason as an unanswered handshake, but at once,
    // without waiting out the five seconds.
    EXPECT_EQ(h.events, std::vector<LinkEvent>{{LinkEvent::Down{LinkDownReason::handshake_timeout()}}});
    EXPECT_EQ(h.link.state, LinkState::backoff);
    EXPECT_FALSE(h.link.handshake);
    EXPECT_EQ(h.link.failures, 1u);
    // Without randomness the wait is half the base.
    EXPECT_EQ(h.link.retry_at, 500u);
    EXPECT_EQ(link_next_wakeup(h.link, h.now), 500u);
    // Once the source recovers, the next attempt brings the link up.
    h.agent_random.failing = false;
    h.run_until(500);
    EXPECT_EQ(h.link.state, LinkState::up);
    EXPECT_EQ(h.times_of(handshake_initiation), std::vector<u64>{500});
}

// X25519 with a PoP key of low order gives an all-zero secret, so no initiation can ever be built
// for it: the link backs off like a PoP that never answers instead of retrying at once.
TEST(LinkHandshake, APopKeyOfLowOrderBacksOffWithoutSpinning) {
    handshake::PublicKey one{};
    one[0] = 1;
    // The two keys are the u-coordinates 0 and 1 in little-endian form, both points of low order
    // on the curve.
    for (const handshake::PublicKey& key : {handshake::PublicKey{}, one}) {
        Harness h;
        auto& logs = veskaloom::test::LogCapture::instance();
        logs.take();
        // The key has to be replaced before start(), since the first attempt already computes a
        // shared secret with it.
        h.link.pop.key = key;
        h.agent_random.backoff_draw = 0;
        h.start();
        h.run_until(60000);
        EXPECT_TRUE(h.sent.empty());
        // Attempts at 0, 500, 1500, 3500, 7500, 15500, 30500 and 45500: the wait doubles up to
        // half the 30 s cap.
        EXPECT_EQ(h.events_of<LinkEvent::Down>().size(), 8u);
        // One warning for each attempt bounds the work: eight in a minute. A link that retried at
        // once would produce far more.
        EXPECT_EQ(logs.take().size(), 8u);
        EXPECT_EQ(h.link.failures, 8u);
        EXPECT_EQ(h.link.state, LinkState::backoff);
        // The eighth attempt fails at 45500, and half of the 30000 ms cap is added to that.
        EXPECT_EQ(h.link.retry_at, 60500u);
    }
}

TEST(LinkHandshake, ASkippedDiscoveryPingIsTriedAgainASecondLater) {
    Harness h(false);
    h.agent_random.failing = true;
    h.start();
    // A ping that could not be built leaves no token outstanding, yet the next try is still
    // scheduled. Unlike a failed initiation, this does not move the link to backoff.
    EXPECT_FALSE(h.link.ping);
    EXPECT_EQ(link_next_wakeup(h.link, h.now), 1000u);
    h.run_until(3500);
    EXPECT_TRUE(h.sent.empty());
    EXPECT_EQ(h.link.state, LinkState::discovering);
    h.agent_random.failing = false;
    h.run_until(4000);
    EXPECT_EQ(h.times_of(ping), std::vector<u64>{4000});
    EXPECT_EQ(h.link.state, LinkState::up);
}

// A row gives the failure count before the attempt, how the PoP ends it, the draw, the time at
// which it fails and the wait that must follow.
struct BackoffCase {
    const char* name;
    u32 failures;
    std::optional<Refusal> refusal;  // none: the PoP stays silent
    u16 draw;
    // A refusal arrives at 0. Silence after five earlier failures ends at 2000, because such an
    // attempt has just two initiations.
    u64 failed_at;
    u64 wait;
};

class LinkBackoff : public ::testing::TestWithParam<BackoffCase> {};

TEST_P(LinkBackoff, WaitsWithinTheWindowOfTheFailure) {
    const BackoffCase& c = GetParam();
    Harness h;
    h.pop.set_handshake_answer(c.refusal ? HandshakeAnswer::refuse(*c.refusal) : HandshakeAnswer::ignore());
    h.agent_random.backoff_draw = c.draw;
    // The count is planted before the link opens, which reaches a late backoff step without living
    // through the earlier ones.
    h.link.failures = c.failures;
    h.open();
    h.run_until(c.failed_at);
    // Silence leads to backoff and a refusal to refused, so the check just requires that the
    // attempt has ended.
    EXPECT_NE(h.link.state, LinkState::handshaking);
    EXPECT_EQ(h.link.retry_at, c.failed_at + c.wait);
}

// Silent failures start from 1000 ms with a cap of 30000, refusals from 10000 ms with a cap of
// 120000. The cap applies before the random factor, so a wait can exceed it: 30000 times 1.5 is
// 45000.
INSTANTIATE_TEST_SUITE_P(Windows, LinkBackoff,
                         ::testing::Values(
                             // Five earlier failures: 32000 capped to 30000, times 0.5 to 1.5.
                             BackoffCase{"short_5_low", 5, std::nullopt, 0, 2000, 15000},
                             BackoffCase{"short_5_high", 5, std::nullopt, 1000, 2000, 45000},
                             // The first refusal: 10000 times 0.5 to 1.5.
                             BackoffCase{"long_0_low", 0, Refusal::from_status(1), 0, 0, 5000},
                             BackoffCase{"long_0_high", 0, Refusal::from_status(1), 1000, 0, 15000},
                             // 160000 capped to 120000.
                             BackoffCase{"long_4_high", 4, Refusal::from_status(1), 1000, 0, 180000},
                             // The exponent stops at 16 and the count saturates.
                             BackoffCase{"long_saturated", 0xFFFF'FFFF, Refusal::from_status(9), 0, 0,
                                         60000}),
                         case_name<BackoffCase>);

TEST(LinkBackoff, FailureCountSaturates) {
    Harness h;
    h.pop.set_handshake_answer(HandshakeAnswer::refuse(Refusal::from_status(1)));
    h.link.failures = 0xFFFF'FFFF;
    h.open();
    // A count that wrapped to zero would bring back the short waits of a first failure.
    EXPECT_EQ(h.link.failures, 0xFFFF'FFFFu);
}

struct RefusalCase {
    const char* name;
    Refusal refusal;
    std::vector<LinkEvent> events;
    LinkState state;
    // The link opens at time 0, so this wait is also the absolute retry time that the test
    // compares and runs to.
    u64 wait;  // with the lowest factor
};

class LinkRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(LinkRefusal, RaisesItsEventAndBacksOff) {
    const RefusalCase& c = GetParam();
    Harness h;
    auto& logs = veskaloom::test::LogCapture::instance();
    logs.take();
    h.pop.set_handshake_answer(HandshakeAnswer::refuse(c.refusal));
    h.agent_random.backoff_draw = 0;
    h.open();
    EXPECT_EQ(h.events, c.events);
    EXPECT_EQ(h.link.state, c.state);
    EXPECT_EQ(h.link.refusal, c.refusal);
    EXPECT_EQ(h.link.retry_at, c.wait);
    EXPECT_EQ(h.link.failures, 1u);
    EXPECT_FALSE(h.link.current);
    EXPECT_FALSE(h.link.handshake);
    EXPECT_EQ(logs.take(), std::vector<std::string>{"WARN veskaloom_agent::link: PoP refused the agent: " +
                                                    c.refusal.debug_text()});

    // The next attempt comes at retry_at, and an acceptance clears the refusal.
    h.pop.set_handshake_answer(HandshakeAnswer::accept());
    h.run_until(c.wait);
    EXPECT_EQ(h.link.state, LinkState::up);
    EXPECT_FALSE(h.link.refusal);
    // Resetting the count on success makes the next failure start again from the smallest wait.
    EXPECT_EQ(h.link.failures, 0u);
}

// Draining is the exception in this table: it raises no Refused event, goes to backoff and waits
// half of 1000 ms. The others end in refused and wait half of 10000 ms. Status 3 raises its own
// event so that the PoP's version set reaches the consumer.
INSTANTIATE_TEST_SUITE_P(
    Refusals, LinkRefusal,
    ::testing::Values(
        RefusalCase{"unknown_agent",
                    Refusal::from_status(1),
                    {{LinkEvent::Refused{Refusal::from_status(1)}}},
                    LinkState::refused,
                    5000},
        RefusalCase{"suspended",
                    Refusal::from_status(2),
                    {{LinkEvent::Refused{Refusal::from_status(2)}}},
                    LinkState::refused,
                    5000},
        RefusalCase{"unsupported_version",
                    Refusal::from_status(3, proto::VersionSet{0b1100}),
                    {{LinkEvent::UnsupportedVersion{proto::VersionSet{0b1100}}}},
                    LinkState::refused,
                    5000},
        RefusalCase{
            "draining", Refusal::from_status(4), {{LinkEvent::Draining{true}}}, LinkState::backoff, 500},
        RefusalCase{"other",
                    Refusal::from_status(9),
                    {{LinkEvent::Refused{Refusal::from_status(9)}}},
                    LinkState::refused,
                    5000}),
    case_name<RefusalCase>);

TEST(LinkHandshake, AnotherEnvelopeVersionIsRefusedLikeAnUnsupportedVersion) {
    // Version 2 is reported as the set with bit 2, which is 0b100. Version 40 does not fit into
    // the 32 bit set and is reported as an empty one, so the shift must be guarded.
    for (const auto& [version, expected] : {std::pair<u8, u32>{2, 0b100}, {40, 0}}) {
        edgesim::PopConfig config = Harness::default_config();
        config.envelope_version = version;
        Harness h(true, std::move(config));
        auto& logs = veskaloom::test::LogCapture::instance();
        logs.take();
        h.agent_random.backoff_draw = 0;
        h.open();
        EXPECT_EQ(h.events,
                  std::vector<LinkEvent>{{LinkEvent::UnsupportedVersion{proto::VersionSet{expected}}}});
        EXPECT_EQ(h.link.state, LinkState::refused);
        EXPECT_FALSE(h.link.current);
        // The wait is half of 10000 ms, the long window that refusals use.
        EXPECT_EQ(h.link.retry_at, 5000u);
        EXPECT_EQ(logs.take(),
                  std::vector<std::string>{"WARN veskaloom_agent::link: PoP chose envelope version " +
                                           std::to_string(version)});
    }
}

TEST(LinkHandshake, AnUnsupportedVersionErrorRaisesTheEventAndTheHandshakeRunsOn) {
    edgesim::PopConfig config = Harness::default_config();
    // The set has bits 2 and 3, and the PoP answers an initiation that does not match it with an
    // error message rather than a handshake reply.
    config.versions = proto::VersionSet{0b1100};
    Harness h(true, std::move(config));
    h.open();
    EXPECT_EQ(h.events, std::vector<LinkEvent>{{LinkEvent::UnsupportedVersion{proto::VersionSet{0b1100}}}});
    EXPECT_EQ(h.link.state, LinkState::handshaking);
    // The error travels outside the handshake, so it is not recorded as a refusal and does not
    // stop the retries.
    EXPECT_FALSE(h.link.refusal);
    EXPECT_EQ(h.link.drops.total(), 0u);
    h.run_until(5000);
    // The five initiations from 0 to 4000 each draw an error and hence an event; the attempt still
    // ends by its ordinary timeout at 5000.
    EXPECT_EQ(h.events_of<LinkEvent::UnsupportedVersion>().size(), 5u);
    EXPECT_EQ(h.events.back(), LinkEvent{LinkEvent::Down{LinkDownReason::handshake_timeout()}});
}

TEST(LinkHandshake, ABadReplyIsLoggedAndTheHandshakeStaysInFlight) {
    Harness h;
    auto& logs = veskaloom::test::LogCapture::instance();
    logs.take();
    // An acceptance without a session id.
    h.pop.set_handshake_answer(HandshakeAnswer::raw({1, 0, 1, 0}));
    h.open();
    EXPECT_EQ(h.link.state, LinkState::handshaking);
    // Keeping the handshake lets the regular retry at 1000 complete it; dropping it here would
    // turn one bad reply into a failed attempt.
    EXPECT_TRUE(h.link.handshake);
    EXPECT_EQ(logs.take(),
              std::vector<std::string>{"DEBUG veskaloom_agent::link: handshake response rejected: "
                                       "handshake payload: missing required field tag 2"});
    h.pop.set_handshake_answer(HandshakeAnswer::accept());
    h.run_until(1000);
    EXPECT_EQ(h.link.state, LinkState::up);
}

TEST(LinkHandshake, TheReplyGivesTimingMtuAndSessionInfoId) {
    edgesim::PopConfig config = Harness::default_config();
    config.timing = {100, 400, 2000, 9000, 60000};
    config.default_mtu = 1300;
    config.send_reflexive = false;
    Harness h(true, std::move(config));
    h.pop.set_tunnels({77, {}, {}, 6});
    // The value starts above the 1300 that the PoP will announce, so the check below can see it
    // being lowered.
    h.link.inner_mtu = 1444;
    h.open();
    // The extra parentheses keep the macro from splitting the braced list at its commas.
    EXPECT_EQ(h.link.timing, (KeepaliveTiming{100, 400, 2000, 9000, 60000}));
    EXPECT_EQ(h.link.default_mtu, 1300);
    EXPECT_EQ(h.link.inner_mtu, 1300);
    EXPECT_EQ(h.link.pop_info_id, 77u);
    // The reply had none; the first keepalive echo carried it.
    EXPECT_TRUE(h.link.reflexive);
}

}  // namespace
}  // namespace veskaloom::link::test
