#pragma once
// Retransmission time-out per RFC 6298, with a 200 ms floor and a 60 s ceiling.

#include "base/bytes.hpp"

namespace veskaloom::netstack {

class RttEstimator {
public:
    static constexpr u64 initial_rto_ms = 1000;
    static constexpr u64 min_rto_ms = 200;
    static constexpr u64 max_rto_ms = 60000;

    void sample(u64 rtt_ms);
    // Doubles the time-out after a retransmission (RFC 6298 5.5); a new sample undoes it.
    void back_off();
    u64 rto_ms() const;
    // The smoothed round trip, or the initial time-out before the first sample.
    u64 srtt_ms() const { return has_sample_ ? srtt_us_ / 1000 : initial_rto_ms; }

private:
    bool has_sample_ = false;
    u64 srtt_us_ = 0;
    u64 rttvar_us_ = 0;
    u32 backoff_ = 0;
};

}  // namespace veskaloom::netstack
