/*
 * Pins the 12-byte TAI64N encoding, the rule that recorded times never repeat or go back, and the
 * plausibility of the system clock.
 */
#include "proto/handshake/timestamp.hpp"

#include <gtest/gtest.h>

namespace veskaloom::handshake {
namespace {

TEST(Tai64n, EncodesSecondsFromTheTaiEpochAndClampsNanoseconds) {
    // Second 0 encodes as 2^62 + 10 in eight big-endian bytes; four bytes of nanoseconds follow,
    // capped at 999,999,999 (3b9ac9ff).
    EXPECT_EQ(to_hex(tai64n_timestamp({0, 0})), "400000000000000a00000000");
    EXPECT_EQ(to_hex(tai64n_timestamp({1'700'000'000, 123})), "400000006553f10a0000007b");
    EXPECT_EQ(to_hex(tai64n_timestamp({1, 1'500'000'000})), "400000000000000b3b9ac9ff");
}

TEST(TimestampRecord, TimesStrictlyIncrease) {
    TimestampRecord record;
    EXPECT_EQ(record.next({100, 5}), (WallTime{100, 5}));
    // Two readings within the same nanosecond.
    EXPECT_EQ(record.next({100, 5}), (WallTime{100, 6}));
    // A clock that steps back.
    EXPECT_EQ(record.next({90, 0}), (WallTime{100, 7}));
    // A reading later than the last one is returned unchanged.
    EXPECT_EQ(record.next({200, 999'999'999}), (WallTime{200, 999'999'999}));
    // Carrying into the seconds.
    EXPECT_EQ(record.next({200, 0}), (WallTime{201, 0}));
    EXPECT_EQ(record.next({300, 1}), (WallTime{300, 1}));
}

TEST(WallClock, ReadsAfter2020) {
    const WallTime now = read_wall_clock();
    EXPECT_GT(now.seconds, 1'577'836'800u);
    EXPECT_LT(now.nanoseconds, k_nanoseconds_per_second);
}

}  // namespace
}  // namespace veskaloom::handshake
