/*
 * Exercises simulated network trouble: which datagrams are lost, doubled, delayed or reordered,
 * how the settings are read from words, and the queue that holds delayed items. The path tests
 * offer a long, evenly spaced run of datagrams and look at the delivery times or counters that
 * result. Fates come from a seeded generator, so a run can be repeated exactly.
 */
#include "edgesim/impair/impairment.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "edgesim/impair/delay_line.hpp"

namespace veskaloom::edgesim {
namespace {

constexpr u64 k_seed = 1234;
constexpr int k_datagrams = 20000;

// Offers k_datagrams one millisecond apart and gives every delivery time, in offer order.
std::vector<std::vector<u64>> run(ImpairmentSettings settings, u64 seed = k_seed) {
    // A fresh path for each run, so the random sequence starts from the seed again.
    Impairment path(seed, settings);
    std::vector<std::vector<u64>> times;
    // Each entry lists the deliveries of one datagram: empty when it was lost, two times when it
    // was duplicated.
    for (int i = 0; i < k_datagrams; ++i) times.push_back(path.schedule(static_cast<u64>(i)));
    return times;
}

TEST(Impairment, NoSettingsDeliversEverythingAtOnce) {
    const auto times = run({});
    for (std::size_t i = 0; i < times.size(); ++i) EXPECT_EQ(times[i], std::vector<u64>{i});
}

TEST(Impairment, SameSeedSameFate) {
    const ImpairmentSettings settings{.loss_permille = 100,
                                      .delay_ms = 20,
                                      .jitter_ms = 5,
                                      .duplicate_permille = 30,
                                      .reorder_permille = 20};
    EXPECT_EQ(run(settings, 7), run(settings, 7));
    EXPECT_NE(run(settings, 7), run(settings, 8));
}

struct RateCase {
    const char* name;
    ImpairmentSettings settings;
    // A pointer to member, so one test body can read a different counter for each case.
    u64 ImpairmentCounters::*counter;
    double expected_share;
};

class ImpairmentRates : public testing::TestWithParam<RateCase> {};

TEST_P(ImpairmentRates, LandNearTheSetting) {
    Impairment path(k_seed, GetParam().settings);
    for (int i = 0; i < k_datagrams; ++i) (void)path.schedule(static_cast<u64>(i));
    const double share = static_cast<double>(path.counters().*GetParam().counter) / k_datagrams;
    // The tolerance leaves room for chance: for a share of 0.20 over 20000 independent draws the
    // standard deviation is about 0.003, so 0.01 is more than three of them.
    EXPECT_NEAR(share, GetParam().expected_share, 0.01);
    EXPECT_EQ(path.counters().offered, static_cast<u64>(k_datagrams));
}

// Settings are in thousandths, so 50 stands for a share of 0.05. The blackout case also sets loss
// to a half, yet every datagram must count as blacked out, so blackout is decided ahead of loss.
INSTANTIATE_TEST_SUITE_P(
    Cases, ImpairmentRates,
    testing::Values(RateCase{"loss", {.loss_permille = 50}, &ImpairmentCounters::lost, 0.05},
                    RateCase{"duplicate", {.duplicate_permille = 100}, &ImpairmentCounters::duplicated, 0.10},
                    RateCase{"reorder", {.reorder_permille = 200}, &ImpairmentCounters::reordered, 0.20},
                    RateCase{"blackout",
                             {.loss_permille = 500, .blackout = true},
                             &ImpairmentCounters::blacked_out,
                             1.0}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(Impairment, DelayWithJitterStaysInItsBand) {
    const auto times = run({.delay_ms = 20, .jitter_ms = 5});
    u64 low = 1000, high = 0;
    for (std::size_t i = 0; i < times.size(); ++i) {
        ASSERT_EQ(times[i].size(), 1u);
        // Datagram i is offered at millisecond i, so subtracting i leaves the delay alone.
        low = std::min(low, times[i][0] - i);
        high = std::max(high, times[i][0] - i);
    }
    // The bounds are 20 - 5 and 20 + 5. Exact equality is reasonable because, with this many
    // draws, both ends of so narrow a band are reached.
    EXPECT_EQ(low, 15u);
    EXPECT_EQ(high, 25u);
}

// A jitter of up to 10 against a delay of 1 could ask for a time before the offer, which would
// wrap around in unsigned milliseconds near the start.
TEST(Impairment, JitterNeverDeliversBeforeTheOffer) {
    const auto times = run({.delay_ms = 1, .jitter_ms = 10});
    for (std::size_t i = 0; i < times.size(); ++i) EXPECT_GE(times[i][0], i);
}

TEST(Impairment, ReorderedDatagramsAreHeldBackByTheGap) {
    const auto times = run({.delay_ms = 5, .reorder_permille = 1000, .reorder_gap_ms = 12});
    // The delay of 5 and the gap of 12 add up to 17; at 1000 permille every datagram is held back.
    for (std::size_t i = 0; i < times.size(); ++i) EXPECT_EQ(times[i], std::vector<u64>{i + 17});
}

TEST(Impairment, DuplicatesLeaveTogether) {
    const auto times = run({.delay_ms = 3, .duplicate_permille = 1000});
    for (std::size_t i = 0; i < times.size(); ++i) EXPECT_EQ(times[i], (std::vector<u64>{i + 3, i + 3}));
}

// The same datagrams must be lost with and without delay and jitter. This breaks if the draws for
// jitter shift the random sequence that loss depends on.
TEST(Impairment, OneSettingDoesNotChangeTheFateUnderAnother) {
    const auto lossy = run({.loss_permille = 100});
    const auto lossy_and_late = run({.loss_permille = 100, .delay_ms = 20, .jitter_ms = 4});
    for (std::size_t i = 0; i < lossy.size(); ++i) EXPECT_EQ(lossy[i].empty(), lossy_and_late[i].empty());
}

struct WordsCase {
    const char* words;
    ImpairmentSettings expected;
};

class ImpairmentWords : public testing::TestWithParam<WordsCase> {};

TEST_P(ImpairmentWords, Apply) {
    // Starts from values other than the defaults, so the cases show which fields the words leave
    // untouched.
    ImpairmentSettings settings{.loss_permille = 7, .delay_ms = 3};
    ASSERT_TRUE(apply_impairment_words(settings, GetParam().words).has_value()) << GetParam().words;
    EXPECT_EQ(settings, GetParam().expected);
}

// A percentage is turned into thousandths, 2.5% into 25, while a bare number is taken as
// thousandths already, so 12 stays 12. `clear` drops the starting loss and delay before the words
// after it apply.
INSTANTIATE_TEST_SUITE_P(
    Cases, ImpairmentWords,
    testing::Values(WordsCase{"loss=5% delay=20ms", {.loss_permille = 50, .delay_ms = 20}},
                    WordsCase{"loss=2.5%", {.loss_permille = 25, .delay_ms = 3}},
                    WordsCase{"loss=12", {.loss_permille = 12, .delay_ms = 3}},
                    WordsCase{"clear jitter=4", {.jitter_ms = 4}},
                    WordsCase{"  duplicate=1%  reorder=2% gap=30ms ",
                              {.loss_permille = 7,
                               .delay_ms = 3,
                               .duplicate_permille = 10,
                               .reorder_permille = 20,
                               .reorder_gap_ms = 30}},
                    WordsCase{"blackout=on", {.loss_permille = 7, .delay_ms = 3, .blackout = true}},
                    WordsCase{"", {.loss_permille = 7, .delay_ms = 3}}));

// Words apply all together or not at all: in the last text `delay=20ms` is valid by itself, but
// the bad loss after it must leave the delay at 3. 2.55% is refused as 25.5 thousandths, which is
// not a whole number.
TEST(ImpairmentWords, RefusalsLeaveTheSettingsAlone) {
    for (const char* words : {"loss=101%", "loss=1001", "loss=2.55%", "delay=x", "blackout=yes", "speed=3",
                              "delay", "delay=20ms loss=-1"}) {
        ImpairmentSettings settings{.delay_ms = 3};
        EXPECT_TRUE(apply_impairment_words(settings, words).is_error()) << words;
        EXPECT_EQ(settings, ImpairmentSettings{.delay_ms = 3}) << words;
    }
}

TEST(ImpairmentWords, DescribeReadsBack) {
    const ImpairmentSettings settings{.loss_permille = 55,
                                      .delay_ms = 20,
                                      .jitter_ms = 2,
                                      .duplicate_permille = 1,
                                      .reorder_permille = 30,
                                      .reorder_gap_ms = 8,
                                      .blackout = true};
    // A thousandth is a tenth of a percent, so one decimal is enough to lose nothing: 55 prints as
    // 5.5% and 1 as 0.1%.
    EXPECT_EQ(describe(settings),
              "loss=5.5% delay=20ms jitter=2ms duplicate=0.1% reorder=3.0% gap=8ms blackout=on");
    ImpairmentSettings read_back;
    ASSERT_TRUE(apply_impairment_words(read_back, describe(settings)).has_value());
    EXPECT_EQ(read_back, settings);
}

// Items 1 and 3 are both due at 30 and come out in the order they were pushed. The limit is
// inclusive: taking at 20 yields the item due at 20 as well as the one due at 10, and an emptied
// line has no next time.
TEST(DelayLine, GivesItemsInTimeThenArrivalOrder) {
    DelayLine<int> line;
    line.push(30, 1);
    line.push(10, 2);
    line.push(30, 3);
    line.push(20, 4);
    EXPECT_EQ(line.next_due(), 10u);
    EXPECT_TRUE(line.take_due(9).empty());
    EXPECT_EQ(line.take_due(20), (std::vector<int>{2, 4}));
    EXPECT_EQ(line.take_due(100), (std::vector<int>{1, 3}));
    EXPECT_EQ(line.next_due(), std::nullopt);
}

}  // namespace
}  // namespace veskaloom::edgesim
