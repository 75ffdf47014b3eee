#pragma once
// What happens to datagrams on one direction of a simulated path: loss, delay with jitter,
// duplication, reordering and blackout. The kernel here has no netem, so the simulator does it
// itself, in user space. Every decision is drawn from a seeded source, so the same seed and the
// same sequence of datagrams give the same outcome.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "base/random.hpp"
#include "base/result.hpp"

namespace veskaloom::edgesim {

struct ImpairmentSettings {
    u32 loss_permille = 0;
    u32 delay_ms = 0;
    u32 jitter_ms = 0;  // each datagram's delay is moved by up to this much, either way
    u32 duplicate_permille = 0;
    u32 reorder_permille = 0;  // these datagrams are held back by reorder_gap_ms extra
    u32 reorder_gap_ms = 10;
    bool blackout = false;  // drop everything

    bool operator==(const ImpairmentSettings&) const = default;
};

// Changes `settings` by a line of KEY=VALUE words: loss=5% (or loss=50 in permille, or
// loss=2.5%), delay=20ms, jitter=5ms, duplicate=1%, reorder=2%, gap=10ms, blackout=on|off, and
// the single word "clear" for no impairment at all.
Result<void> apply_impairment_words(ImpairmentSettings& settings, std::string_view words);

// "loss=5.0% delay=20ms jitter=0ms duplicate=0.0% reorder=0.0% gap=10ms blackout=off"
std::string describe(const ImpairmentSettings& settings);

struct ImpairmentCounters {
    u64 offered = 0;
    u64 lost = 0;
    u64 blacked_out = 0;
    u64 duplicated = 0;
    u64 reordered = 0;

    bool operator==(const ImpairmentCounters&) const = default;
};

class Impairment {
public:
    explicit Impairment(u64 seed, ImpairmentSettings settings = {});

    const ImpairmentSettings& settings() const { return settings_; }
    void configure(const ImpairmentSettings& settings) { settings_ = settings; }
    const ImpairmentCounters& counters() const { return counters_; }

    // The times at which a datagram offered at `now` comes out: none when it is lost, two when
    // it is duplicated. The random draws happen whether or not a setting is in use, so turning
    // one impairment on does not change the fate of datagrams under another.
    std::vector<u64> schedule(u64 now);

private:
    bool draw_permille(u32 permille);

    SeededRandom random_;
    ImpairmentSettings settings_;
    ImpairmentCounters counters_;
};

}  // namespace veskaloom::edgesim
