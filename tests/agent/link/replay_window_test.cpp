/*
 * Checks how replay_window_check tells a new sequence number from a repeated or outdated one, with
 * a window for each of two lanes. An accepted counter is recorded by the same call, so the order
 * of calls matters. A window holds the highest counter and a ring where counter c owns bit c & 63
 * of word (c >> 6) % k_words. The last three tests preset that state to see which words an advance
 * clears.
 */
#include <gtest/gtest.h>

#include "agent/link/link.hpp"

namespace veskaloom::link {
namespace {

u64 seq(u8 lane, u64 counter) { return proto::make_sequence(lane, counter); }

TEST(ReplayWindow, AcceptsOnceWithinReachAndRefusesOlder) {
    ReplayWindows windows{};
    ASSERT_EQ(replay_window_check(windows, seq(0, 1959)), ReplayCheck::accepted);
    EXPECT_EQ(replay_window_check(windows, seq(0, 1000)), ReplayCheck::accepted);  // 959 behind
    EXPECT_EQ(replay_window_check(windows, seq(0, 1000)), ReplayCheck::duplicate);
    EXPECT_EQ(replay_window_check(windows, seq(0, 999)), ReplayCheck::too_old);  // 960 behind
    EXPECT_EQ(replay_window_check(windows, seq(0, 1959)), ReplayCheck::duplicate);
    // Accepting the late 1000 must not pull highest down, or the reach would slide back with it.
    EXPECT_EQ(windows[0].highest, 1959u);
}

TEST(ReplayWindow, RefusesLaneAboveOneAndCounterZero) {
    ReplayWindows windows{};
    EXPECT_EQ(replay_window_check(windows, seq(2, 5)), ReplayCheck::lane_above_one);
    EXPECT_EQ(replay_window_check(windows, seq(0, 0)), ReplayCheck::counter_zero);
    EXPECT_EQ(replay_window_check(windows, seq(1, 0)), ReplayCheck::counter_zero);
    EXPECT_EQ(windows[0].highest, 0u);
    EXPECT_EQ(windows[1].highest, 0u);
}

TEST(ReplayWindow, LanesHaveWindowsOfTheirOwn) {
    ReplayWindows windows{};
    EXPECT_EQ(replay_window_check(windows, seq(0, 7)), ReplayCheck::accepted);
    EXPECT_EQ(replay_window_check(windows, seq(1, 7)), ReplayCheck::accepted);
    EXPECT_EQ(replay_window_check(windows, seq(1, 7)), ReplayCheck::duplicate);
    EXPECT_EQ(windows[0].highest, 7u);
    EXPECT_EQ(windows[1].highest, 7u);
}

TEST(ReplayWindow, OutOfOrderCountersInsideTheWindowAreAcceptedOnce) {
    ReplayWindows windows{};
    // 200 moves the highest from word 0 to word 3, yet 13, now 187 behind, must still be accepted.
    for (u64 c : {10u, 12u, 11u, 9u, 200u, 150u, 13u}) {
        EXPECT_EQ(replay_window_check(windows, seq(0, c)), ReplayCheck::accepted) << c;
    }
    for (u64 c : {10u, 12u, 11u, 9u, 200u, 150u, 13u}) {
        EXPECT_EQ(replay_window_check(windows, seq(0, c)), ReplayCheck::duplicate) << c;
    }
}

TEST(ReplayWindow, AJumpOfMoreThanTheRingClearsEveryWord) {
    ReplayWindows windows{};
    windows[0].highest = 64 * 5 + 3;
    windows[0].ring.fill(~u64{0});
    // 323 + 1088 = 1411, bit 3 of its word. A bit left over from before would make an unseen
    // counter look like a duplicate.
    const u64 far = windows[0].highest + 64 * 17;
    ASSERT_EQ(replay_window_check(windows, seq(0, far)), ReplayCheck::accepted);
    for (std::size_t w = 0; w < ReplayWindow::k_words; ++w) {
        const u64 expected = w == (far >> 6) % ReplayWindow::k_words ? u64{1} << (far & 63) : 0;
        EXPECT_EQ(windows[0].ring[w], expected) << w;
    }
}

TEST(ReplayWindow, ACounterInTheWordOfTheHighestClearsNothing) {
    ReplayWindows windows{};
    windows[0].highest = 64 * 5 + 3;
    windows[0].ring.fill(0x5555'5555'5555'5555);
    // 383 shares word 5 with 323, and its bit 63 is clear in the pattern, so it counts as new.
    ASSERT_EQ(replay_window_check(windows, seq(0, 64 * 5 + 63)), ReplayCheck::accepted);
    for (std::size_t w = 0; w < ReplayWindow::k_words; ++w) {
        const u64 expected = w == 5 ? 0x5555'5555'5555'5555 | u64{1} << 63 : 0x5555'5555'5555'5555;
        EXPECT_EQ(windows[0].ring[w], expected) << w;
    }
}

TEST(ReplayWindow, AJumpOfTwoWordsClearsTheWordsInBetweenOnly) {
    ReplayWindows windows{};
    windows[0].highest = 64 * 5 + 3;
    windows[0].ring.fill(~u64{0});
    // 449 is bit 1 of word 7. Words 6 and 7 are newly entered and lose their old bits; 5 and 8
    // keep theirs.
    ASSERT_EQ(replay_window_check(windows, seq(0, 64 * 7 + 1)), ReplayCheck::accepted);
    EXPECT_EQ(windows[0].ring[5], ~u64{0});
    EXPECT_EQ(windows[0].ring[6], 0u);
    EXPECT_EQ(windows[0].ring[7], 0b10u);
    EXPECT_EQ(windows[0].ring[8], ~u64{0});
}

}  // namespace
}  // namespace veskaloom::link
