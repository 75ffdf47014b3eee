/*
 * Drives TargetGuard through its public calls with hand-picked times in milliseconds, so that each
 * age limit is tested on both sides of its boundary. A packet that opens a flow, or a plain check,
 * asks for a probe of the target. The request is collected with take_probe_requests, and the
 * result goes back in through record_probe_outcome, which also returns the packets that waited for
 * it. Until the next probe, later packets are judged by the stored outcome and its age. The
 * helpers below fix everything but the time and the target, so a test reads as a timeline.
 */
#include "agent/guard/target_guard.hpp"

#include <gtest/gtest.h>

namespace veskaloom::guard {
namespace {

using config::ProxyProtocol;

const GuardTarget k_target{7, {{127, 0, 0, 1}, 7777}, ProxyProtocol::off};
// The guard hands these bytes back unchanged after a probe, so the tests compare against them.
// What marks a packet as opening a flow here is the bool given to admit_to_target, not these
// bytes.
const ByteBuffer k_syn{0x45, 1, 2, 3};
const ByteView k_no_payload{};

GuardTarget target_at(u16 port, ProxyProtocol proxy = ProxyProtocol::off, u64 tunnel = 7) {
    return {tunnel, {{127, 0, 0, 1}, port}, proxy};
}

// A guard whose target answered without a join API at `at`.
TargetGuard guard_with_pass(u64 at) {
    TargetGuard guard;
    // The check leaves a probe request behind, and the queue is emptied before returning. A test
    // that starts from this guard therefore sees just the requests its own calls cause.
    guard.check_target_guard(at, k_target);
    (void)guard.record_probe_outcome(at, k_target, ProbeOutcome::answering);
    (void)guard.take_probe_requests();
    return guard;
}

// The `true` says that the packet opens a flow, which is what makes the guard consult the target's
// outcome even though there is no payload.
GuardVerdict open_flow(TargetGuard& guard, u64 now, const GuardTarget& target = k_target) {
    return guard.admit_to_target(now, target, true, k_no_payload, 1, k_syn);
}

// Here the flow is already known, so it is the payload's prefix alone that makes the guard look at
// the outcome.
GuardVerdict join_request(TargetGuard& guard, u64 now) {
    return guard.admit_to_target(now, k_target, false, as_bytes("GET /v1/join HTTP/1.1\r\n"), 1, k_syn);
}

TEST(IsJoinRequest, ExactPrefixes) {
    EXPECT_TRUE(is_join_request(as_bytes("GET /v1/join")));
    EXPECT_TRUE(is_join_request(as_bytes("POST /v1/join")));
    // This is a plain prefix match: longer paths match too, while one missing byte, other letter
    // case or a leading blank does not.
    EXPECT_TRUE(is_join_request(as_bytes("GET /v1/joined")));
    EXPECT_FALSE(is_join_request(as_bytes("GET /v1/joi")));
    EXPECT_FALSE(is_join_request(as_bytes("POST /v1/joi")));
    EXPECT_FALSE(is_join_request(as_bytes("get /v1/join")));
    EXPECT_FALSE(is_join_request(as_bytes(" GET /v1/join")));
}

TEST(TargetGuard, PacketsOfKnownFlowsPassWithoutARecord) {
    TargetGuard guard;
    // Neither a new flow nor a join request, so the guard lets it through without creating a
    // record or asking for a probe.
    EXPECT_EQ(guard.admit_to_target(0, k_target, false, as_bytes("hello"), 1, k_syn), GuardVerdict::pass);
    EXPECT_EQ(guard.record_count(), 0u);
    EXPECT_TRUE(guard.take_probe_requests().empty());
}

TEST(TargetGuard, FirstSynWaitsForAProbeAndIsHandedBackAfterIt) {
    TargetGuard guard;
    EXPECT_EQ(open_flow(guard, 1000), GuardVerdict::waiting);
    EXPECT_EQ(guard.take_probe_requests(), (std::vector<GuardTarget>{k_target}));
    EXPECT_EQ(guard.waiting_total(), 1u);
    const ProbeResultHandling handling = guard.record_probe_outcome(1500, k_target, ProbeOutcome::answering);
    EXPECT_FALSE(handling.newly_refused);
    // The packet comes back with the number it was admitted with, and the waiting room is empty
    // again. Nothing is sent by the guard itself.
    EXPECT_EQ(handling.packets, (std::vector<WaitingPacket>{{1, k_syn}}));
    EXPECT_EQ(guard.waiting_total(), 0u);
    EXPECT_EQ(open_flow(guard, 1500), GuardVerdict::pass);
}

TEST(TargetGuard, JoinRequestsNeedAFreshPass) {
    TargetGuard guard = guard_with_pass(10000);
    // A join request accepts a pass for less than 2000 ms. The outcome is from 10000, so at 11999
    // it is 1999 ms old and still good, and at 12000 the request has to wait for a new probe.
    EXPECT_EQ(join_request(guard, 11999), GuardVerdict::pass);
    EXPECT_TRUE(guard.take_probe_requests().empty());
    EXPECT_EQ(join_request(guard, 12000), GuardVerdict::waiting);
    EXPECT_EQ(guard.take_probe_requests().size(), 1u);
}

TEST(TargetGuard, PassesAgeIntoProbesAndThenIntoWaiting) {
    TargetGuard guard = guard_with_pass(10000);
    // New flows are given more time than join requests. Below 60000 ms of age a pass is used as it
    // is; from 60000 ms, here at 70000, it still admits but a new probe is asked for; from 300000
    // ms, here at 310000, it no longer admits and the flow waits.
    EXPECT_EQ(open_flow(guard, 69999), GuardVerdict::pass);
    EXPECT_TRUE(guard.take_probe_requests().empty());
    EXPECT_EQ(open_flow(guard, 70000), GuardVerdict::pass);
    EXPECT_EQ(guard.take_probe_requests().size(), 1u);
    EXPECT_EQ(open_flow(guard, 309999), GuardVerdict::pass);
    EXPECT_EQ(open_flow(guard, 310000), GuardVerdict::waiting);
}

TEST(TargetGuard, RefusalsLastByOutcome) {
    struct Case {
        ProbeOutcome outcome;
        u64 refused_for;
    };
    for (const Case c : {Case{ProbeOutcome::join_api, 5000}, Case{ProbeOutcome::connect_failed, 1000},
                         Case{ProbeOutcome::connect_timed_out, 1000}}) {
        SCOPED_TRACE(static_cast<int>(c.outcome));
        TargetGuard guard;
        guard.check_target_guard(100, k_target);
        (void)guard.record_probe_outcome(100, k_target, c.outcome);
        // The end of a refusal is exclusive. A join_api outcome from time 100 refuses at 5099 and
        // makes the flow wait at 5100.
        EXPECT_EQ(open_flow(guard, 100 + c.refused_for - 1), GuardVerdict::refused);
        EXPECT_EQ(open_flow(guard, 100 + c.refused_for), GuardVerdict::waiting);
    }
}

TEST(TargetGuard, ProbeRequestsRepeatOnlyAfterTenSecondsOrAResult) {
    TargetGuard guard;
    // Three calls within ten seconds, two checks and one new flow, share the single request made
    // at 0.
    guard.check_target_guard(0, k_target);
    guard.check_target_guard(9999, k_target);
    EXPECT_EQ(open_flow(guard, 9999), GuardVerdict::waiting);
    EXPECT_EQ(guard.take_probe_requests().size(), 1u);
    guard.check_target_guard(10000, k_target);
    EXPECT_EQ(guard.take_probe_requests().size(), 1u);
    (void)guard.record_probe_outcome(10001, k_target, ProbeOutcome::connect_failed);
    // A recorded result lifts the ten-second limit, so this check asks again just 2 ms after the
    // last request and while the failure is 1 ms old.
    guard.check_target_guard(10002, k_target);
    EXPECT_EQ(guard.take_probe_requests().size(), 1u);
}

TEST(TargetGuard, ATimeOutKeepsAPassAndAFailureReplacesIt) {
    TargetGuard guard = guard_with_pass(1000);
    (void)guard.record_probe_outcome(2000, k_target, ProbeOutcome::connect_timed_out);
    // A time-out says too little to overturn a pass, so the earlier answer stays. Without a pass
    // to keep, the same outcome refuses for 1000 ms, as RefusalsLastByOutcome shows.
    EXPECT_EQ(guard.outcome_of(k_target.local), ProbeOutcome::answering);
    EXPECT_EQ(open_flow(guard, 60999), GuardVerdict::pass);  // still aged from 1000
    EXPECT_TRUE(guard.take_probe_requests().empty());
    (void)guard.record_probe_outcome(3000, k_target, ProbeOutcome::connect_failed);
    EXPECT_EQ(guard.outcome_of(k_target.local), ProbeOutcome::connect_failed);
}

TEST(TargetGuard, AKeptPassTooOldToUseDropsTheWaitingPackets) {
    TargetGuard guard = guard_with_pass(0);
    // The pass from 0 is now exactly 300000 ms old and no longer admits. The time-out keeps it in
    // place, but it cannot admit the waiting packet either, so the packet is dropped instead of
    // being handed back.
    EXPECT_EQ(open_flow(guard, 300000), GuardVerdict::waiting);
    const auto handling = guard.record_probe_outcome(300000, k_target, ProbeOutcome::connect_timed_out);
    EXPECT_TRUE(handling.packets.empty());
    EXPECT_EQ(guard.waiting_total(), 0u);
}

TEST(TargetGuard, NewlyRefusedOnlyOnTheWayIntoJoinApi) {
    TargetGuard guard;
    guard.check_target_guard(0, k_target);
    // The flag marks the change into join_api, from no outcome or from another one, and not a
    // repeat of it. A caller can thus act once for each change.
    EXPECT_TRUE(guard.record_probe_outcome(0, k_target, ProbeOutcome::join_api).newly_refused);
    EXPECT_FALSE(guard.record_probe_outcome(1, k_target, ProbeOutcome::join_api).newly_refused);
    EXPECT_FALSE(guard.record_probe_outcome(2, k_target, ProbeOutcome::answering).newly_refused);
    EXPECT_TRUE(guard.record_probe_outcome(3, k_target, ProbeOutcome::join_api).newly_refused);
}

TEST(TargetGuard, AnotherProxyChoiceDropsTheOutcomeAndIgnoresTheEarlierProbe) {
    TargetGuard guard = guard_with_pass(0);
    // Same address and port with another proxy setting. Outcomes are looked up by the local
    // endpoint, so both targets share one record, and the change has to clear what was learned
    // with the old setting.
    const GuardTarget with_v2 = target_at(7777, ProxyProtocol::v2);
    EXPECT_EQ(open_flow(guard, 10, with_v2), GuardVerdict::waiting);
    EXPECT_EQ(guard.take_probe_requests(), (std::vector<GuardTarget>{with_v2}));
    const auto stale = guard.record_probe_outcome(20, k_target, ProbeOutcome::answering);
    EXPECT_TRUE(stale.packets.empty());
    // The late result for the old setting is not stored and does not release the packet. That
    // packet still waits and comes back with the result for the new setting.
    EXPECT_EQ(guard.outcome_of(k_target.local), std::nullopt);
    EXPECT_EQ(guard.record_probe_outcome(30, with_v2, ProbeOutcome::answering).packets.size(), 1u);
}

TEST(TargetGuard, WaitingRoomIs32PerRecordAnd256InAll) {
    TargetGuard guard;
    // The 33rd packet gets the same verdict as the others but is not kept, so `waiting` does not
    // promise that a packet will be handed back.
    for (int i = 0; i < 33; ++i) EXPECT_EQ(open_flow(guard, 0), GuardVerdict::waiting);
    EXPECT_EQ(guard.waiting_total(), 32u);
    // The first record holds 32 packets, so ports 1 to 7 with 32 each fill the remaining 224
    // places.
    for (u16 port = 1; guard.waiting_total() < 256; ++port)
        for (int i = 0; i < 32 && guard.waiting_total() < 256; ++i) open_flow(guard, 0, target_at(port));
    EXPECT_EQ(open_flow(guard, 0, target_at(999)), GuardVerdict::waiting);
    EXPECT_EQ(guard.waiting_total(), 256u);
    EXPECT_TRUE(guard.record_probe_outcome(0, target_at(999), ProbeOutcome::answering).packets.empty());
}

TEST(TargetGuard, AFullTableRefusesNewTargetsUntilRecordsGoIdle) {
    TargetGuard guard;
    // Ten records are last used at 0 and the rest at 1000, so at 300000 those ten alone have been
    // idle for 300000 ms. Their removal makes room for the new target, hence the maximum less ten
    // plus one.
    for (u32 i = 0; i < TargetGuard::k_max_records; ++i)
        guard.check_target_guard(i < 10 ? 0 : 1000, target_at(static_cast<u16>(i + 1)));
    EXPECT_EQ(open_flow(guard, 299999, target_at(60000)), GuardVerdict::refused);
    EXPECT_EQ(open_flow(guard, 300000, target_at(60000)), GuardVerdict::waiting);
    EXPECT_EQ(guard.record_count(), TargetGuard::k_max_records - 10 + 1);
}

TEST(TargetGuard, IdleRecordsExpireWithTheirWaitingPackets) {
    TargetGuard guard;
    EXPECT_EQ(open_flow(guard, 0), GuardVerdict::waiting);
    guard.expire_target_records(299999);
    EXPECT_EQ(guard.record_count(), 1u);
    // The limit is inclusive: 300000 ms of idleness removes the record. The total of waiting
    // packets has to drop with it, or the shared room of 256 would slowly fill up.
    guard.expire_target_records(300000);
    EXPECT_EQ(guard.record_count(), 0u);
    EXPECT_EQ(guard.waiting_total(), 0u);
}

TEST(TargetGuard, ForgettingPassesOfATunnelMakesNewConnectionsWait) {
    TargetGuard guard = guard_with_pass(0);
    const GuardTarget other = target_at(8888, ProxyProtocol::off, 8);
    guard.check_target_guard(0, other);
    (void)guard.record_probe_outcome(0, other, ProbeOutcome::answering);
    guard.forget_target_passes(7);
    EXPECT_EQ(open_flow(guard, 1), GuardVerdict::waiting);
    // The pass of tunnel 8 is untouched by forgetting those of tunnel 7.
    EXPECT_EQ(open_flow(guard, 1, other), GuardVerdict::pass);
}

}  // namespace
}  // namespace veskaloom::guard
