/*
 * Feeds link readings with running totals into advance_history at chosen times and checks the
 * points that history_view makes of them. A sample is the difference between two readings of the
 * same socket, so a first reading, a new socket or a gap leaves values absent instead of zero. The
 * ring keeps more samples than a view shows, because the loss of the first shown point looks back
 * at earlier ones. The last tests cover WayMeter, which makes a point every six seconds from byte
 * totals, and the rate arithmetic.
 */
#include "agent/history/link_history.hpp"

#include <gtest/gtest.h>

namespace veskaloom::history {
namespace {

constexpr Ipv4Endpoint pop_a{Ipv4Address(10, 0, 0, 1), 7000};

LinkReading up_link(Ipv4Endpoint address, u64 socket_id = 1) {
    return LinkReading{.address = address, .socket_id = socket_id, .up = true, .srtt_us = 20000};
}

// Steps every 5 s with a link whose totals grow by the given amounts per step.
struct Stepper {
    LinkHistory history;
    LinkReading link = up_link(pop_a);
    u64 now = 0;

    // The amounts are added to running totals, as a real link would report them. The time moves on
    // after the step, so the first step is at 0 and a test may set `now` to make the next one
    // late.
    void step(u64 answered, u64 lost, u64 received = 0, u64 sent = 0) {
        link.keepalives_answered += answered;
        link.keepalives_lost += lost;
        link.bytes_received += received;
        link.bytes_sent += sent;
        advance_history(history, now, {&link, 1});
        now += 5000;
    }
    // Unwraps without a check, so at least one step must have been taken.
    History view() const { return *history_view(history, pop_a); }
};

TEST(LinkHistory, FirstStepHasSampleWithoutRatesThenRates) {
    Stepper s;
    s.step(0, 0);
    s.step(4, 0, 5000, 2500);
    History view = s.view();
    ASSERT_EQ(view.ping_ms.size(), 2u);
    EXPECT_EQ(view.ping_ms[0], 20.0);
    EXPECT_FALSE(view.down_bps[0].has_value());
    EXPECT_EQ(view.down_bps[1], 8000u);  // 5000 bytes in 5 s
    EXPECT_EQ(view.up_bps[1], 4000u);
    std::string text;
    json::write_text(history_record(), view, text);
    EXPECT_EQ(text, R"({"step_s":5,"ping_ms":[20.0,20.0],"loss_percent":[null,null],)"
                    R"("down_bps":[null,8000],"up_bps":[null,4000]})");
}

TEST(LinkHistory, LateStepPushesGapsAndHasNoRates) {
    Stepper s;
    s.step(0, 0);
    // Of the steps due at 5, 10 and 15 s the first two become gaps and the last takes the reading.
    // The 100 bytes then span more than one step, so no rate is given.
    s.now = 17000;  // 17 s after the first step: two steps missed
    s.step(1, 0, 100);
    History view = s.view();
    ASSERT_EQ(view.ping_ms.size(), 4u);
    EXPECT_FALSE(view.ping_ms[1].has_value());
    EXPECT_FALSE(view.ping_ms[2].has_value());
    EXPECT_EQ(view.ping_ms[3], 20.0);
    EXPECT_FALSE(view.down_bps[3].has_value());
}

TEST(LinkHistory, LongPauseIsBoundedAndRingShowsLast120) {
    Stepper s;
    s.step(0, 0);
    // Forty minutes are 480 missed steps. The gaps are cut off at the ring's size.
    s.now = 40 * 60 * 1000;
    s.step(0, 0);
    EXPECT_EQ(s.history.entries.at(pop_a).samples.size(), LinkHistory::max_samples);
    EXPECT_EQ(s.view().ping_ms.size(), History::max_points);
}

TEST(LinkHistory, NewSocketToSameAddressStartsWithoutCounts) {
    Stepper s;
    s.step(0, 0);
    // The totals of another socket cannot be compared with the earlier ones, so the growth by 10
    // must not show up as counts.
    s.link.socket_id = 2;
    s.step(10, 10, 1000);
    const HistorySample& last = s.history.entries.at(pop_a).samples.back();
    EXPECT_TRUE(last.present);
    EXPECT_FALSE(last.rates_valid);
    EXPECT_EQ(last.answered, 0u);
    EXPECT_EQ(last.lost, 0u);
}

TEST(LinkHistory, NinthAddressWaitsWhileAllEightAreBusy) {
    LinkHistory history;
    std::vector<LinkReading> links;
    for (u32 i = 0; i < 9; ++i) links.push_back(up_link(Ipv4Endpoint{Ipv4Address(0x0a000001 + i), 7000}, i));
    advance_history(history, 0, std::span(links).first(8));
    // Eight addresses are tracked and all are still up, so the ninth is left out instead of
    // pushing one of them away.
    advance_history(history, 5000, links);
    EXPECT_EQ(history.entries.size(), 8u);
    EXPECT_FALSE(history_view(history, links[8].address).has_value());

    links[0].up = false;  // idle for one step, then evicted for the ninth
    advance_history(history, 10000, links);
    advance_history(history, 15000, links);
    EXPECT_FALSE(history_view(history, links[0].address).has_value());
    EXPECT_TRUE(history_view(history, links[8].address).has_value());
}

TEST(LinkHistory, LossNeedsFiftyKeepalivesInTheWindow) {
    Stepper four;
    // A loss window spans 12 samples, so four keepalives a step reach at most 48 and the share
    // stays absent. With five a step, 50 is reached at index 10, and one lost in five gives 20
    // percent.
    for (int i = 0; i < 20; ++i) four.step(3, 1);
    for (const auto& loss : four.view().loss_percent) EXPECT_FALSE(loss.has_value());

    Stepper five;
    five.step(0, 0);  // the first sample of a link carries no counts
    for (int i = 0; i < 12; ++i) five.step(4, 1);
    History view = five.view();
    for (std::size_t i = 0; i < 10; ++i) EXPECT_FALSE(view.loss_percent[i].has_value()) << i;
    EXPECT_EQ(view.loss_percent[10], 20.0);  // the 10th counted step brings the window to 50
}

TEST(LinkHistory, PingRoundsHalfAwayFromZero) {
    const std::pair<u32, double> cases[] = {{12345, 12.3}, {12350, 12.4}, {0, 0.0}, {49, 0.0}, {50, 0.1}};
    for (auto [srtt, ping] : cases) {
        Stepper s;
        s.link.srtt_us = srtt;
        s.step(0, 0);
        EXPECT_EQ(s.view().ping_ms[0], ping) << srtt;
    }
}

TEST(LinkHistory, FullRingLossWindowUsesEarlierSamples) {
    Stepper s;
    // Of 131 samples the last 120 are shown. Samples 1 to 10 carry ten keepalives each, as the
    // first carries none. Point 11 is sample 22, whose window 11 to 22 holds no keepalives, so its
    // loss is absent and not 0.
    for (int i = 0; i < 131; ++i) s.step(i < 11 ? 10 : 0, 0);
    // The first shown point is sample 11: its window holds samples 0..11 (100 keepalives).
    History view = s.view();
    ASSERT_EQ(view.loss_percent.size(), 120u);
    EXPECT_EQ(view.loss_percent[0], 0.0);
    EXPECT_FALSE(view.loss_percent[11].has_value());
}

TEST(WayMeter, PointsEverySixSecondsAndKeepsOneHundred) {
    WayMeter meter(1000, 0, 0);
    byte_rate_meter(meter, 6999, 1000, 1000);
    EXPECT_TRUE(meter.history.ping_ms.empty());
    meter.pending_rtt_ms = {10.0, 10.25};
    // The byte figures are totals, not amounts per call: 6000 bytes over the 6 s since 1000 make
    // 8000 bits per second, and the 1000 passed earlier is not added. The ping is the mean of the
    // pending round trips, which are then cleared.
    byte_rate_meter(meter, 7000, 6000, 3000);
    ASSERT_EQ(meter.history.ping_ms.size(), 1u);
    EXPECT_EQ(meter.history.ping_ms[0], 10.1);  // 10.125
    EXPECT_EQ(meter.history.down_bps[0], 8000u);
    EXPECT_EQ(meter.history.up_bps[0], 4000u);
    EXPECT_TRUE(meter.pending_rtt_ms.empty());
    for (u64 t = 1; t <= 120; ++t) byte_rate_meter(meter, 7000 + t * 6000, 6000, 3000);
    EXPECT_EQ(meter.history.ping_ms.size(), WayHistory::max_points);
    EXPECT_EQ(json::to_value(way_history_record(), meter.history)["step_s"], 6);
}

TEST(Rates, SaturateOnOverflow) {
    // The product in front of the division stops at the largest value instead of wrapping, so
    // dividing it by 1000 ms gives this limit.
    EXPECT_EQ(bits_per_second(~u64{0}, 1000), ~u64{0} / 1000);
    EXPECT_EQ(bits_per_second(1000, 1000), 8000u);
}

}  // namespace
}  // namespace veskaloom::history
