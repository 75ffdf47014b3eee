#pragma once
// The status document: the agent's whole self-description at one instant, as the status
// socket's answer to "status" (compact JSON), as a value tree for the bug report, and as the
// command line reads it back. The runtime fills it; this module gives its records, their JSON
// forms and the link rows.

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "agent/linkmgr/link_manager.hpp"
#include "agent/views/tunnel_view.hpp"
#include "base/bytes.hpp"
#include "base/result.hpp"
#include "json/record.hpp"

namespace veskaloom::documents {

inline constexpr u16 k_no_link_inner_mtu = 1400;

// The last move of the active link. Also the players document's `last_failover`.
struct FailoverView {
    std::optional<u16> from_pop;  // no active link before the move
    std::optional<u16> to_pop;
    u64 gap_ms = 0;  // without an active link during the move
    u64 ago_s = 0;   // whole seconds since the move, 0 when it lies after now

    bool operator==(const FailoverView&) const = default;
};

// One link slot of the link manager.
struct LinkView {
    std::optional<u16> pop;
    std::string name;  // empty when the link's PoP index lies beyond the PoP table
    std::string addr;  // "a.b.c.d:port"; empty as name
    std::string role;  // "active" or "standby"
    std::string state;
    std::optional<double> rtt_ms;     // the smoothed round trip, not rounded
    std::optional<double> jitter_ms;  // the round-trip variation, not rounded
    u16 loss_permille = 0;
    u16 inner_mtu = 0;
    bool draining = false;
    std::optional<std::string> reflexive;  // this agent's address as the PoP sees it
    std::optional<u64> up_for_s;
    std::optional<std::string> refusal;  // the refusal's debug text

    bool operator==(const LinkView&) const = default;
};

// A PoP of the table without a link.
struct OtherPop {
    std::optional<u16> pop;
    std::string name;
    std::optional<u32> rtt_ms;  // whole milliseconds, once measured
    bool measuring = false;     // no measurement round has completed yet

    bool operator==(const OtherPop&) const = default;
};

struct PopListView {
    std::string source;
    u64 serial = 0;
    bool is_signed = false;  // key `signed`

    bool operator==(const PopListView&) const = default;
};

struct Status {
    u32 format = 1;
    std::string agent_version;
    u32 pid = 0;
    std::string state;
    std::optional<std::string> account;
    u64 uptime_s = 0;
    u64 link_epoch = 0;
    u64 failovers = 0;
    std::optional<FailoverView> last_failover;
    std::vector<LinkView> links;
    std::vector<OtherPop> others;
    bool no_pops = false;
    std::vector<views::TunnelView> tunnels;
    u64 players = 0;
    u64 flows = 0;
    u16 inner_mtu = k_no_link_inner_mtu;
    std::optional<PopListView> pop_list;
    // A generic object, so its keys (and those of the objects in it) are written sorted.
    json::Value counters = json::Value::object();
    std::vector<std::string> warnings;

    bool operator==(const Status&) const = default;
};

// One row per link slot, in slot order: its PoP's name and address from the PoP table (empty
// when the slot's PoP index lies beyond it), "active" for the slot whose socket id is the
// manager's active choice, round trip and variation in milliseconds unrounded, its reflexive
// address, time up (floor of whole seconds, 0 when it came up after `now`) and refusal.
std::vector<LinkView> build_link_views(std::span<const link::Link> links,
                                       std::span<const linkmgr::PopTarget> pops, std::optional<u64> active,
                                       u64 now);
std::vector<LinkView> build_link_views(const linkmgr::LinkManager& manager, u64 now);

// Appends the compact text: every member in field order, absent values as null. Cannot fail.
void serialize_status_doc(const Status& status, std::string& out);

// The value tree of the same document (every object's keys in byte order), for the bug report.
json::Value status_doc_value(const Status& status);

// Reads a whole status text. Required: format, agent_version, pid, state, uptime_s,
// link_epoch, failovers, links, tunnels, players, flows, inner_mtu, counters (any value, kept
// as it is) and warnings; `others` absent is empty and `no_pops` absent is false (null fails
// for both); account, last_failover and pop_list absent or null are absent. Inside a link,
// name, addr, role, state, loss_permille, inner_mtu and draining are required; inside an
// other PoP, name and measuring; inside the failover, gap_ms and ago_s; in the PoP list all
// three. Texts are taken as they stand.
Result<Status> read_status_doc(std::string_view text);

// The failover record under its type name in the errors ("FailoverView", "FailoverDoc"):
// from_pop and to_pop null when absent, gap_ms and ago_s required.
json::Record<FailoverView> failover_record(std::string_view type_name);

}  // namespace veskaloom::documents
