/*
 * Folds round-trip samples into a mean and a deviation in microseconds, from which each rto_ms
 * call derives the time-out.
 */
#include "netstack/rtt_estimator.hpp"

#include <algorithm>

namespace veskaloom::netstack {

void RttEstimator::sample(u64 rtt_ms) {
    const u64 r = rtt_ms * 1000;
    if (!has_sample_) {
        srtt_us_ = r;
        rttvar_us_ = r / 2;
        has_sample_ = true;
    } else {
        const u64 delta = srtt_us_ > r ? srtt_us_ - r : r - srtt_us_;
        rttvar_us_ = (3 * rttvar_us_ + delta) / 4;
        srtt_us_ = (7 * srtt_us_ + r) / 8;
    }
    backoff_ = 0;
}

void RttEstimator::back_off() {
    // The cap bounds the shift in rto_ms: 60000 << 16 still fits a u64.
    if (backoff_ < 16) ++backoff_;
}

// After a single 100 ms sample: 100 + 4 * 50 = 300 ms.
u64 RttEstimator::rto_ms() const {
    // Clock granularity G is 1 ms.
    u64 base = has_sample_ ? (srtt_us_ + std::max<u64>(1000, 4 * rttvar_us_) + 999) / 1000 : initial_rto_ms;
    base = std::clamp(base, min_rto_ms, max_rto_ms);
    return std::min(base << backoff_, max_rto_ms);
}

}  // namespace veskaloom::netstack
