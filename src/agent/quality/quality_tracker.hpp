#pragma once
// What the agent learns of each player's path, between two documents: the PoPs' player reports
// (the player's own leg, the leg between PoPs, a short round-trip history per flow), the marks
// of each PoP's latest report, and the round trip to each tunnel's local game server from the
// runtime's connect checks. Owned by the runtime and touched only on its task; it reads no
// clock (every call takes `now`, agent milliseconds) and holds at most 1024 flows.
//
// A player sample (46 bytes, every value big-endian) is filed as:
//   0..12 flow key      13 method (0 none, 1 tcp_join, 2 tcp_live, 3 stun_join; 4 and up name
//   14 entry PoP           a live or other method of the method-4 family: 4 tcp_live_xdp,
//   16 via PoP             5 stun_live, others other)
//   18 flags (bit 0 relayed, 1 mesh leg measured, 2 jitter present, 3 resent present,
//      4 stale: the round trip is old and not for the history)
//   20 u32 round trip µs (0: none)   24 u32 jitter µs   28 u16 age of the measurement, s
//   30 u16 resent ‰      32 u32 connected s   36 u32 mesh round trip µs
//   40 u32 mesh jitter µs                     44 u16 mesh loss ‰

#include <array>
#include <map>
#include <optional>
#include <vector>

#include "agent/datapath/flow_table.hpp"
#include "agent/documents/players_doc.hpp"
#include "agent/link/link.hpp"
#include "agent/quality/flow_keys.hpp"
#include "base/bytes.hpp"
#include "base/random.hpp"

namespace veskaloom::quality {

inline constexpr std::size_t k_max_tracked_flows = 1024;
inline constexpr u64 k_report_fresh_ms = 6000;      // a report part is news this long
inline constexpr u64 k_local_fresh_ms = 90000;      // a local round trip is fresh this long
inline constexpr u64 k_history_step_ms = 10000;     // one history slot per step
inline constexpr std::size_t k_history_slots = 90;  // 15 minutes
inline constexpr u8 k_max_report_parts = 8;

// Player sample flags.
inline constexpr u8 k_flag_relayed = 1 << 0;
inline constexpr u8 k_flag_mesh_measured = 1 << 1;
inline constexpr u8 k_flag_jitter = 1 << 2;
inline constexpr u8 k_flag_resent = 1 << 3;
inline constexpr u8 k_flag_stale = 1 << 4;

// Player sample methods; method 4 is refined by the sub-method.
inline constexpr u8 k_method_tcp_join = 1;
inline constexpr u8 k_method_tcp_live = 2;
inline constexpr u8 k_method_stun_join = 3;
inline constexpr u8 k_method_family = 4;
inline constexpr u8 k_sub_method_tcp_live_xdp = 4;
inline constexpr u8 k_sub_method_stun_live = 5;

// Per-step round trips in milliseconds, oldest first, at most 90; a step is 10000 ms.
class RttHistory {
public:
    bool empty() const { return size_ == 0; }
    std::size_t size() const { return size_; }
    u64 last_step() const { return last_step_; }
    // Slot `index`, oldest first.
    std::optional<float> at(std::size_t index) const { return slots_[(start_ + index) % k_history_slots]; }

    // A sample of step `step`: a later step gets a slot of its own after empty slots for the
    // steps between (at most 90); the newest step's slot takes a valid value over what it held.
    void record(u64 step, std::optional<float> rtt_ms);

private:
    void push(std::optional<float> rtt_ms);

    std::array<std::optional<float>, k_history_slots> slots_{};
    std::size_t start_ = 0;
    std::size_t size_ = 0;
    u64 last_step_ = 0;
};

// One reported player flow, from the PoP's latest sample of it.
struct TrackedPlayer {
    u64 tunnel_id = 0;
    u64 received_at = 0;  // when the latest sample arrived
    u16 reporting_pop = 0;

    u32 rtt_us = 0;  // 0: none
    u32 jitter_us = 0;
    u32 connected_s = 0;
    u32 mesh_rtt_us = 0;
    u32 mesh_jitter_us = 0;
    u16 entry_pop = 0;
    u16 via_pop = 0;
    u16 reported_age_s = 0;
    u16 resent_permille = 0;
    u16 mesh_loss_permille = 0;
    u8 protocol = 0;
    u8 flags = 0;
    u8 method = 0;
    u8 sub_method = 0;

    RttHistory history;

    // Live methods keep a history: tcp_live, tcp_live_xdp and stun_live.
    bool live() const;
};

enum class LocalState : u8 {
    not_measurable = 0,  // the tunnel has no TCP endpoint to time
    probe_failed = 1,    // the connect failed
    measured = 2,
};

// The result of the runtime's timed connect to a tunnel's local target.
struct LocalSample {
    LocalState state = LocalState::not_measurable;
    u32 rtt_us = 0;  // measured
    u64 at = 0;      // when it was stored
};

// A PoP's latest report part.
struct ReportMark {
    u64 at = 0;
    bool incomplete = false;  // the part's flag bit 0: the PoP left players out
};

// The parts of a PoP's current report seen so far.
struct ReportAssembly {
    u32 report_id = 0;
    u8 part_count = 0;
    u8 parts_seen = 0;  // bit i: part i arrived
    std::vector<FlowKey> keys;
    u64 last_part = 0;
};

struct QualityTracker {
    std::map<FlowKey, TrackedPlayer, FlowKeyLess> players;
    std::map<u16, ReportAssembly> assemblies;
    std::map<u16, ReportMark> marks;
    std::map<u64, LocalSample> local_samples;
    std::array<u8, 16> id_key{};  // keys the players' opaque row ids for this run
    documents::ReportCounters counters;
};

// A tracker with a fresh id key; when the random source fails the key stays zero, which only
// makes the row ids guessable, never unstable.
QualityTracker new_quality_tracker(RandomSource& random);

// Stores the tunnel's local sample, replacing the one before.
void put_player_quality(QualityTracker& tracker, u64 tunnel_id, LocalSample sample);

// The tunnel's local round trip in µs (at least 1) while measured and at most 90000 ms old;
// 0 otherwise.
u32 quality_sample_age_ok(const QualityTracker& tracker, u64 now, u64 tunnel_id);

// Forgets flows, report assemblies and report marks more than 6000 ms old; local samples stay.
void expire_quality_samples(QualityTracker& tracker, u64 now);

// Files one part of a PoP's player report. A part count of 0 or above 8, or an index not below
// it, changes nothing. Each sample counts under `samples` and then, when it cannot be filed,
// under `wrong_via` (its via PoP is not `pop_id`), `unknown_flow` (the data path does not
// know the flow) or `full` (a new flow while 1024 are followed). Once every part of a report
// has arrived, the flows this PoP reported before and no longer mentions are forgotten.
void add_report_part(QualityTracker& tracker, u64 now, u16 pop_id, const link::LinkEvent::ReportPart& part,
                     const datapath::FlowTable& flows);

}  // namespace veskaloom::quality
