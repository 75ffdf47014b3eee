/*
 * Grows the congestion window on acknowledgments and shrinks it on loss. Below ssthresh_ on_ack
 * runs slow start; above it, the window follows the larger of a cubic curve and a Reno-like
 * estimate, both measured from an epoch. Each loss entry point goes through reduce, which ends the
 * epoch, and the next on_ack outside slow start opens a new one.
 */
#include "netstack/cubic.hpp"

#include <algorithm>
#include <cmath>

namespace veskaloom::netstack {

Cubic::Cubic(u32 mss) : mss_(std::max<u32>(mss, 1)) {}

// The cap keeps the conversion within u32, whose maximum is about 4.29e9.
u32 Cubic::cwnd_bytes() const { return static_cast<u32>(std::min(cwnd_ * mss_, 4e9)); }
u32 Cubic::ssthresh_bytes() const { return static_cast<u32>(std::min(ssthresh_ * mss_, 4e9)); }

void Cubic::on_app_limited_ack(u64 now_ms) {
    // Only the first ACK of a limited run sets the start time, so on_ack can shift the epoch by
    // the whole pause.
    if (app_limited_) return;
    app_limited_ = true;
    app_limited_since_ms_ = now_ms;
}

void Cubic::on_ack(u32 acked_bytes, u64 now_ms, u64 srtt_ms) {
    if (app_limited_) {
        app_limited_ = false;
        if (epoch_started_) epoch_start_ms_ += now_ms - app_limited_since_ms_;
    }
    const double acked = segments(acked_bytes);
    if (in_slow_start()) {
        // Appropriate byte counting with L = 2 (RFC 3465).
        cwnd_ += std::min(acked, 2.0);
        return;
    }
    if (!epoch_started_) {
        epoch_started_ = true;
        epoch_start_ms_ = now_ms;
        w_est_ = cwnd_;
        // k_ is the time in seconds at which the curve returns to w_max_. With w_max_ 100 and
        // cwnd_ 70 it is cbrt(75), about 4.2, and the curve starts at 100 - 30 = 70, the current
        // window.
        if (cwnd_ < w_max_) {
            k_ = std::cbrt((w_max_ - cwnd_) / c_);
        } else {
            k_ = 0;
            w_max_ = cwnd_;
        }
    }
    const double t = static_cast<double>(now_ms - epoch_start_ms_) / 1000.0;
    const double rtt = static_cast<double>(srtt_ms) / 1000.0;
    auto w_cubic = [&](double at) { return c_ * std::pow(at - k_, 3) + w_max_; };

    // Reno-friendly estimate (RFC 9438 4.3).
    const double alpha = 3 * (1 - beta_) / (1 + beta_);
    // alpha is 0.9 / 1.7, so the estimate gains about 0.53 segments per window acknowledged.
    w_est_ += alpha * acked / cwnd_;
    if (w_cubic(t) < w_est_) {
        cwnd_ = std::max(cwnd_, w_est_);
        return;
    }
    const double target = std::clamp(w_cubic(t + rtt), cwnd_, 1.5 * cwnd_);
    // With cwnd_ 100, target 150 and 2 segments acknowledged, the window grows by 50 / 100 * 2 = 1
    // segment.
    cwnd_ += (target - cwnd_) / cwnd_ * acked;
}

// Reads the window from before the loss, so callers set cwnd_ only afterwards. For cwnd_ 80 and
// w_max_ 100, w_max_ becomes 68 and ssthresh_ 56.
void Cubic::reduce(u64 now_ms) {
    // Fast convergence (RFC 9438 4.7).
    w_max_ = cwnd_ < w_max_ ? cwnd_ * (1 + beta_) / 2 : cwnd_;
    ssthresh_ = std::max(cwnd_ * beta_, 2.0);
    epoch_started_ = false;
    epoch_start_ms_ = now_ms;
}

void Cubic::enter_recovery(u64 now_ms) {
    reduce(now_ms);
    cwnd_ = ssthresh_ + 3;
}

void Cubic::enter_sack_recovery(u64 now_ms) {
    reduce(now_ms);
    cwnd_ = ssthresh_;
}

void Cubic::on_partial_ack(u32 acked_bytes) {
    const double acked = segments(acked_bytes);
    cwnd_ = std::max(cwnd_ - acked, 1.0);
    // The added segment applies only when a full one was acknowledged: a window of 20 with 3
    // acknowledged becomes 18.
    if (acked >= 1) cwnd_ += 1;
}

void Cubic::exit_recovery(u32 flight_bytes) {
    // With little in flight the window stays near the flight size instead of jumping to ssthresh_;
    // an empty flight gives 2.
    cwnd_ = std::max(std::min(ssthresh_, segments(flight_bytes) + 1), 2.0);
}

void Cubic::on_timeout(u64 now_ms) {
    reduce(now_ms);
    cwnd_ = 1;
}

}  // namespace veskaloom::netstack
