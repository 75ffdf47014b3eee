#pragma once
// The players document: who is playing through the agent at one moment, with the legs of each
// player's path and an estimate of the player's ping. It leaves the agent as compact JSON (the
// status socket's answer to "players", the local API's players answer) and the command line
// reads it back. The quality module fills it.

#include <optional>
#include <string>
#include <vector>

#include "agent/documents/status_doc.hpp"
#include "base/bytes.hpp"
#include "base/result.hpp"
#include "json/record.hpp"

namespace veskaloom::documents {

using FailoverDoc = FailoverView;

inline constexpr u64 k_history_step_s = 10;
inline constexpr std::size_t k_max_player_rows = 1024;

// One link of the agent, as the player rows refer to it.
struct LinkDoc {
    std::optional<u16> pop;  // written as null when absent
    std::string name;
    std::string role;   // "active" or "standby"
    std::string state;  // the link state's name
    std::optional<double> rtt_ms;
    std::optional<double> jitter_ms;
    double loss_pct = 0;

    bool operator==(const LinkDoc&) const = default;
};

// One leg of a path. Only `state` is always written; the others are left out when absent.
struct LegDoc {
    std::string state;                  // "ok", "stale", "unknown" or "none"
    std::optional<std::string> reason;  // why "unknown"
    std::optional<std::string> method;  // how the player leg was measured
    std::optional<double> rtt_ms;
    std::optional<double> jitter_ms;
    std::optional<double> resent_pct;
    std::optional<double> loss_pct;
    std::optional<u64> age_s;

    bool operator==(const LegDoc&) const = default;
};

struct Legs {
    LegDoc player;  // player to entry PoP
    LegDoc mesh;    // entry PoP to via PoP
    LegDoc link;    // via PoP to this agent
    LegDoc local;   // this agent to the game server

    bool operator==(const Legs&) const = default;
};

struct HistoryDoc {
    u64 step_s = k_history_step_s;
    std::vector<std::optional<double>> player_rtt_ms;  // oldest first, at most 90

    bool operator==(const HistoryDoc&) const = default;
};

struct TunnelDoc {
    u64 tunnel_id = 0;
    std::string label;
    std::string profile;
    LegDoc local;

    bool operator==(const TunnelDoc&) const = default;
};

struct PlayerDoc {
    std::string id;  // 16 lowercase hexadecimal digits
    u64 tunnel_id = 0;
    std::string player;          // "a.b.c.d:port"
    std::string public_address;  // key `public`
    std::string proto;           // "tcp", "udp" or "other"
    std::optional<u16> entry_pop;
    std::optional<std::string> entry_name;
    std::optional<u16> via_pop;
    std::optional<std::string> via_name;
    std::optional<u64> connected_s;
    std::optional<u64> reported_ago_s;
    bool relayed = false;
    Legs legs;
    std::optional<double> estimate_ms;
    std::vector<std::string> estimate_excludes;  // names of the legs the estimate leaves out
    bool estimate_at_join = false;
    HistoryDoc history;

    bool operator==(const PlayerDoc&) const = default;
};

struct PlayersDoc {
    u32 format = 1;
    u64 as_of_ms = 0;
    bool control_plane_needed = false;
    bool reporting = false;
    std::vector<LinkDoc> links;
    std::optional<FailoverDoc> last_failover;  // left out when absent
    std::vector<TunnelDoc> tunnels;
    std::vector<PlayerDoc> players;
    bool players_truncated = false;

    bool operator==(const PlayersDoc&) const = default;
};

// The runtime's count of PoP player reports, held by the quality tracker.
struct ReportCounters {
    u64 reports = 0;       // parts accepted
    u64 samples = 0;       // samples in those parts
    u64 unknown_flow = 0;  // samples of a flow the data path does not know
    u64 wrong_via = 0;     // samples whose via PoP is not the reporting PoP
    u64 full = 0;          // samples of a new flow refused because 1024 flows are followed

    bool operator==(const ReportCounters&) const = default;
};

// Appends the compact text: members in table order, skippable members left out when absent,
// nullable ones written as null. Cannot fail.
void serialize_players_doc(const PlayersDoc& document, std::string& out);

// Reads a whole players text. Every member that is always written is required (so a text
// without `legs.mesh` or a player's `estimate_excludes` fails); the others read as absent when
// missing or null; texts and `format` are taken as they stand.
Result<PlayersDoc> read_players_doc(std::string_view text);

// The counters as a generic object (keys sorted: full, reports, samples, unknown_flow,
// wrong_via), for the status document's counters under "player_reports".
json::Value serialize_report_counters(const ReportCounters& counters);

}  // namespace veskaloom::documents
