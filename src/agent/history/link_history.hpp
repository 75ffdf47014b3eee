#pragma once
// Per-PoP link quality history for the local app: round trip, keepalive loss and data rates,
// one point every five seconds for the last ten minutes. Also the way meter that boost routing
// keeps for the way it follows. No I/O; the owner calls the steps from its tick.

#include <cstddef>
#include <deque>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "base/bytes.hpp"
#include "base/ipv4.hpp"
#include "json/record.hpp"

namespace veskaloom::history {

// What one step reads of a link, in the link manager's order.
struct LinkReading {
    Ipv4Endpoint address;  // the PoP's UDP address
    u64 socket_id = 0;
    bool up = false;
    std::optional<u32> srtt_us;
    u64 bytes_received = 0;
    u64 bytes_sent = 0;
    u64 keepalives_answered = 0;
    u64 keepalives_lost = 0;
};

struct HistorySample {
    bool present = false;
    std::optional<u32> srtt_us;
    u32 answered = 0;
    u32 lost = 0;
    bool rates_valid = false;
    u64 down_bps = 0;
    u64 up_bps = 0;
};

struct PopHistory {
    // The link values seen at the previous step, once a link with this address was seen.
    std::optional<LinkReading> previous;
    u64 idle_steps = 0;
    std::deque<HistorySample> samples;  // oldest first, at most max_samples
};

struct LinkHistory {
    static constexpr std::size_t max_entries = 8;
    // The 120 points shown plus the 11 before them that the first point's loss window needs.
    static constexpr std::size_t max_samples = 131;
    static constexpr u64 step_ms = 5000;

    std::optional<u64> last_step_ms;
    std::map<Ipv4Endpoint, PopHistory> entries;
};

// The JSON view of one PoP's history; the four arrays have one entry per point, oldest first.
struct History {
    static constexpr std::size_t max_points = 120;

    u32 step_s = 5;
    std::vector<std::optional<double>> ping_ms;
    std::vector<std::optional<double>> loss_percent;
    std::vector<std::optional<u64>> down_bps;
    std::vector<std::optional<u64>> up_bps;
};

// One step: gap samples for missed steps, then this step's sample for every entry.
void advance_history(LinkHistory& history, u64 now_ms, std::span<const LinkReading> links);

// Whether the runtime's tick should take a step now.
bool history_step_due(const LinkHistory& history, u64 now_ms);

std::optional<History> history_view(const LinkHistory& history, Ipv4Endpoint address);

// Boost routing's history of the way it follows, one point every six seconds.
struct WayHistory {
    static constexpr std::size_t max_points = 100;

    u32 step_s = 6;
    std::deque<std::optional<double>> ping_ms;
    std::deque<std::optional<u64>> down_bps;
    std::deque<std::optional<u64>> up_bps;

    bool operator==(const WayHistory&) const = default;
};

struct WayMeter {
    // A fresh meter for a newly followed way: its first point comes more than 5999 ms later.
    WayMeter(u64 now_ms, u64 received_total, u64 sent_total);

    WayHistory history;
    std::vector<double> pending_rtt_ms;  // round trips measured since the last point
    u64 last_point_ms;
    u64 last_received;
    u64 last_sent;
};

// Adds a way point when the last one is more than 5999 ms old.
void byte_rate_meter(WayMeter& meter, u64 now_ms, u64 received_total, u64 sent_total);

// The JSON records: every field required, in this order, a step without a value as null.
const json::Record<History>& history_record();
const json::Record<WayHistory>& way_history_record();

// Bits per second of a byte-count increase over `elapsed_ms` (> 0), saturating on overflow.
u64 bits_per_second(u64 byte_increase, u64 elapsed_ms);

}  // namespace veskaloom::history
