/*
 * Checks the conversion of time points to unsigned milliseconds since the epoch, where earlier
 * times give 0 instead of wrapping round to a huge number.
 */
#include "base/clock.hpp"

#include <gtest/gtest.h>

namespace veskaloom {
namespace {

TEST(UnixMs, CountsFromTheEpochAndIsZeroBeforeIt) {
    using namespace std::chrono;
    const system_clock::time_point epoch{};
    EXPECT_EQ(unix_ms_at(epoch + milliseconds(1500)), 1500u);
    EXPECT_EQ(unix_ms_at(epoch), 0u);
    EXPECT_EQ(unix_ms_at(epoch - seconds(1)), 0u) << "a clock set before 1970";
    EXPECT_GT(SystemClock().unix_ms(), 1600000000000u);
}

}  // namespace
}  // namespace veskaloom
