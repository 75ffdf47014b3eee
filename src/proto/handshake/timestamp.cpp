/*
 * Supplies the steps behind a handshake timestamp: reading the clock, pushing that reading past
 * the last one given, and packing the result big-endian into 12 bytes.
 */
#include "proto/handshake/timestamp.hpp"

#include <algorithm>
#include <chrono>

namespace veskaloom::handshake {

WallTime read_wall_clock() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch);
    if (nanoseconds.count() < 0) return {};
    const auto count = static_cast<u64>(nanoseconds.count());
    return {count / k_nanoseconds_per_second, static_cast<u32>(count % k_nanoseconds_per_second)};
}

Tai64n tai64n_timestamp(WallTime time) {
    Tai64n out{};
    store_be64(out.data(), time.seconds + k_tai64_epoch_offset);
    store_be32(out.data() + 8, std::min(time.nanoseconds, k_nanoseconds_per_second - 1));
    return out;
}

WallTime TimestampRecord::next(WallTime clock) {
    WallTime chosen = clock;
    if (last_ && !(*last_ < clock)) {
        chosen = *last_;
        // With 5 s 999999999 ns recorded and the clock at 5 s, the increment reaches a full second
        // and carries to 6 s 0 ns.
        if (++chosen.nanoseconds >= k_nanoseconds_per_second) {
            chosen.nanoseconds = 0;
            ++chosen.seconds;
        }
    }
    last_ = chosen;
    return chosen;
}

}  // namespace veskaloom::handshake
