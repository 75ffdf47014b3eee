#pragma once
// Time sources. Inside the agent time is milliseconds since start from a monotonic clock,
// passed down as `now`; only a few places read the wall clock.

#include <chrono>
#include <cstdint>

namespace veskaloom {

// How long ago `then` was at `now`, in the unit both are in; 0 when `then` lies ahead.
constexpr std::uint64_t age(std::uint64_t now, std::uint64_t then) { return now > then ? now - then : 0; }

class Clock {
public:
    virtual ~Clock() = default;
    // Milliseconds on a monotonic clock; only differences mean anything.
    virtual std::uint64_t monotonic_ms() const = 0;
    // Milliseconds since the Unix epoch; 0 before it.
    virtual std::uint64_t unix_ms() const = 0;
};

// Milliseconds from the Unix epoch to `time`; 0 for a moment before it (a clock set wrong).
inline std::uint64_t unix_ms_at(std::chrono::system_clock::time_point time) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

class SystemClock final : public Clock {
public:
    std::uint64_t monotonic_ms() const override {
        return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                              std::chrono::steady_clock::now().time_since_epoch())
                                              .count());
    }
    std::uint64_t unix_ms() const override { return unix_ms_at(std::chrono::system_clock::now()); }
};

// The process's one system clock, for the parts that keep a reference to their clock for life.
inline const SystemClock& system_clock() {
    static const SystemClock clock;
    return clock;
}

// A clock that moves only when told to; for tests in virtual time.
class ManualClock final : public Clock {
public:
    explicit ManualClock(std::uint64_t monotonic = 0, std::uint64_t unix = 1'700'000'000'000)
        : monotonic_(monotonic), unix_(unix) {}
    std::uint64_t monotonic_ms() const override { return monotonic_; }
    std::uint64_t unix_ms() const override { return unix_; }
    void advance(std::uint64_t ms) {
        monotonic_ += ms;
        unix_ += ms;
    }

private:
    std::uint64_t monotonic_;
    std::uint64_t unix_;
};

}  // namespace veskaloom
