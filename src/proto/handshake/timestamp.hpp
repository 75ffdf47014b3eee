#pragma once
// Handshake timestamps. Every initiation carries the agent's wall-clock time as TAI64N, and the
// times of successive initiations, across all links, strictly increase even when the clock
// stands still or steps back, so a PoP can refuse a replayed initiation.

#include <array>
#include <compare>
#include <optional>

#include "base/bytes.hpp"

namespace veskaloom::handshake {

inline constexpr u32 k_nanoseconds_per_second = 1'000'000'000;
inline constexpr u64 k_tai64_epoch_offset = 0x400000000000000A;

struct WallTime {
    u64 seconds = 0;
    u32 nanoseconds = 0;

    auto operator<=>(const WallTime&) const = default;
};

using Tai64n = std::array<u8, 12>;

// The system clock as seconds and nanoseconds since 1970; a clock before 1970 reads as 0, 0.
WallTime read_wall_clock();

// 12 bytes: seconds + 2^62 + 10 as u64, then nanoseconds (clamped below one second) as u32.
Tai64n tai64n_timestamp(WallTime time);

// The last time sent in an initiation, shared by all links of the agent.
class TimestampRecord {
public:
    // The time to send now: `clock` when it is later than the last one sent, else the last one
    // plus one nanosecond. Records what it gives.
    WallTime next(WallTime clock);

private:
    std::optional<WallTime> last_;
};

}  // namespace veskaloom::handshake
