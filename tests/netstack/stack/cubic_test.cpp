#include "netstack/cubic.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "netstack/rtt_estimator.hpp"

namespace veskaloom::netstack {
namespace {

constexpr u32 mss = 1000;

// Acknowledges one window's worth of segments per round trip, one segment per ACK.
void run_rounds(Cubic& cc, u64& now, u64 rtt, int rounds) {
    for (int r = 0; r < rounds; ++r) {
        const u32 segments = cc.cwnd_bytes() / mss;
        for (u32 i = 0; i < segments; ++i) cc.on_ack(mss, now + rtt * i / segments, rtt);
        now += rtt;
    }
}

TEST(Cubic, SlowStartThenMultiplicativeDecrease) {
    Cubic cc(mss);
    EXPECT_EQ(cc.cwnd_bytes(), 10 * mss);
    EXPECT_TRUE(cc.in_slow_start());
    u64 now = 0;
    run_rounds(cc, now, 100, 3);
    EXPECT_EQ(cc.cwnd_bytes(), 80 * mss);  // doubling per round trip

    cc.enter_recovery(now);
    EXPECT_EQ(cc.ssthresh_bytes(), 56 * mss);  // beta 0.7
    EXPECT_EQ(cc.cwnd_bytes(), 59 * mss);      // plus the three segments that left
    cc.on_recovery_dupack();
    EXPECT_EQ(cc.cwnd_bytes(), 60 * mss);
    cc.exit_recovery(100 * mss);
    EXPECT_EQ(cc.cwnd_bytes(), 56 * mss);
    EXPECT_FALSE(cc.in_slow_start());

    cc.on_timeout(now);
    EXPECT_EQ(cc.cwnd_bytes(), mss);
}

TEST(Cubic, GrowsBackToTheLastMaximumAroundKThenProbesBeyond) {
    Cubic cc(mss);
    u64 now = 0;
    run_rounds(cc, now, 100, 4);  // 160 segments
    const double w_max = cc.cwnd_bytes() / static_cast<double>(mss);
    cc.enter_recovery(now);
    cc.exit_recovery(cc.cwnd_bytes());
    // K = cbrt(W_max (1 - beta) / C) seconds (RFC 9438 4.2).
    const double k = std::cbrt(w_max * 0.3 / 0.4);
    run_rounds(cc, now, 100, static_cast<int>(k * 10));
    const double at_k = cc.cwnd_bytes() / static_cast<double>(mss);
    EXPECT_GT(at_k, 0.9 * w_max);
    EXPECT_LT(at_k, 1.1 * w_max);
    run_rounds(cc, now, 100, static_cast<int>(k * 10));
    EXPECT_GT(cc.cwnd_bytes() / static_cast<double>(mss), 1.2 * w_max);
}

// RFC 9438 5.8: time spent application-limited does not count towards the cubic curve, or the
// window would leap once the sender fills it again.
TEST(Cubic, TimeSpentApplicationLimitedDoesNotCountTowardsTheCurve) {
    Cubic busy(mss), paused(mss);
    u64 busy_now = 0, paused_now = 0;
    for (Cubic* cc : {&busy, &paused}) {
        u64& now = cc == &busy ? busy_now : paused_now;
        run_rounds(*cc, now, 100, 4);
        cc->enter_recovery(now);
        cc->exit_recovery(cc->cwnd_bytes());
        run_rounds(*cc, now, 100, 2);
    }
    for (u64 at = 0; at <= 10000; at += 500) paused.on_app_limited_ack(paused_now + at);
    EXPECT_EQ(paused.cwnd_bytes(), busy.cwnd_bytes());
    paused_now += 10000;
    run_rounds(busy, busy_now, 100, 3);
    run_rounds(paused, paused_now, 100, 3);
    EXPECT_EQ(paused.cwnd_bytes(), busy.cwnd_bytes());
}

TEST(RttEstimator, FollowsRfc6298WithA200MsFloor) {
    RttEstimator rtt;
    EXPECT_EQ(rtt.rto_ms(), 1000u);
    rtt.sample(10);
    EXPECT_EQ(rtt.rto_ms(), 200u);  // 10 + 4 * 5 = 30, raised to the floor
    rtt.sample(400);
    EXPECT_EQ(rtt.srtt_ms(), 58u);  // 7/8 * 10 + 1/8 * 400
    EXPECT_GT(rtt.rto_ms(), 400u);
    const u64 before = rtt.rto_ms();
    rtt.back_off();
    EXPECT_EQ(rtt.rto_ms(), 2 * before);
    for (int i = 0; i < 20; ++i) rtt.back_off();
    EXPECT_EQ(rtt.rto_ms(), 60000u);
}

}  // namespace
}  // namespace veskaloom::netstack
