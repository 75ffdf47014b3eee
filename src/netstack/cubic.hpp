#pragma once
// CUBIC congestion control (RFC 9438) with slow start (RFC 5681) and the window changes of
// NewReno fast recovery (RFC 6582). Windows are kept in segments and reported in bytes.

#include "base/bytes.hpp"

namespace veskaloom::netstack {

class Cubic {
public:
    static constexpr double initial_window_segments = 10;  // RFC 6928

    Cubic() : Cubic(536) {}
    explicit Cubic(u32 mss);

    u32 cwnd_bytes() const;
    u32 ssthresh_bytes() const;
    bool in_slow_start() const { return cwnd_ < ssthresh_; }

    // New data acknowledged outside recovery, sent while the flight filled the window.
    void on_ack(u32 acked_bytes, u64 now_ms, u64 srtt_ms);
    // New data acknowledged while the sender kept less in flight than the window allows: the
    // window stays, and the time until it is filled again does not count towards the cubic curve
    // (RFC 9438 5.8).
    void on_app_limited_ack(u64 now_ms);
    // Three duplicate ACKs: reduce and inflate by the three segments that left the network.
    void enter_recovery(u64 now_ms);
    // Loss found through SACK (RFC 6675 5): reduce only, since the pipe estimate counts what
    // left the network.
    void enter_sack_recovery(u64 now_ms);
    // Each further duplicate ACK in recovery.
    void on_recovery_dupack() { cwnd_ += 1; }
    // A partial ACK in recovery (RFC 6582 3.2 step 3): deflate by the data acknowledged.
    void on_partial_ack(u32 acked_bytes);
    // The full ACK that ends recovery.
    void exit_recovery(u32 flight_bytes);
    // A retransmission time-out: one segment, slow start again.
    void on_timeout(u64 now_ms);

private:
    static constexpr double c_ = 0.4;
    static constexpr double beta_ = 0.7;

    void reduce(u64 now_ms);
    double segments(u32 bytes) const { return static_cast<double>(bytes) / mss_; }

    double mss_;
    double cwnd_ = initial_window_segments;
    double ssthresh_ = 1e9;
    double w_max_ = 0;
    double w_est_ = 0;
    double k_ = 0;
    u64 epoch_start_ms_ = 0;
    u64 app_limited_since_ms_ = 0;
    bool epoch_started_ = false;
    bool app_limited_ = false;
};

}  // namespace veskaloom::netstack
