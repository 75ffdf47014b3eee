#include "edgesim/core/replay_guard.hpp"

#include <gtest/gtest.h>

namespace veskaloom::edgesim {
namespace {

TEST(ReplayGuard, AcceptsEachCounterOnceWithinItsSpan) {
    ReplayGuard guard;
    EXPECT_FALSE(guard.accept(0));
    EXPECT_TRUE(guard.accept(3));
    EXPECT_TRUE(guard.accept(1));
    EXPECT_TRUE(guard.accept(2));
    EXPECT_FALSE(guard.accept(2));
    EXPECT_EQ(guard.accepted(), guard.highest());

    EXPECT_TRUE(guard.accept(3 + ReplayGuard::k_span));
    EXPECT_FALSE(guard.accept(3));  // a whole span behind
    EXPECT_TRUE(guard.accept(4));   // one less than the span behind
    EXPECT_FALSE(guard.accept(4));
    EXPECT_TRUE(guard.accept(10'000));
    EXPECT_FALSE(guard.accept(3 + ReplayGuard::k_span));  // cleared by the jump, but too old
    EXPECT_EQ(guard.highest(), 10'000u);
    EXPECT_LT(guard.accepted(), guard.highest());  // the jump skipped counters
}

}  // namespace
}  // namespace veskaloom::edgesim
