#pragma once
// The body of the players document: link rows, tunnel rows and one row per player with the
// four legs of the player's path (player to entry PoP, entry PoP to via PoP, via PoP to this
// agent, this agent to the game server), a ping estimate and a ping history. Round trips are
// kept in µs and shown in ms to 0.1 (round(µs / 100) / 10); permille values as percent.

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/datapath/flow_table.hpp"
#include "agent/documents/players_doc.hpp"
#include "agent/linkmgr/link_manager.hpp"
#include "agent/quality/quality_tracker.hpp"
#include "agent/views/tunnel_view.hpp"

namespace veskaloom::quality {

// One link slot of the link manager as the player rows read it.
struct LinkEntry {
    std::string name;   // the PoP's name; empty when the slot's PoP index is beyond the table
    std::string state;  // the link state's name
    std::optional<u32> rtt_us;
    std::optional<u32> jitter_us;
    std::optional<u16> pop_id;
    u16 loss_permille = 0;
    bool active = false;

    bool operator==(const LinkEntry&) const = default;
};

// One entry per link slot, in slot order; `active` is the manager's active socket id.
std::vector<LinkEntry> build_link_docs(std::span<const link::Link> links,
                                       std::span<const linkmgr::PopTarget> pops, std::optional<u64> active);
std::vector<LinkEntry> build_link_docs(const linkmgr::LinkManager& manager);

// What the runtime hands over for one players document.
struct PlayerDocInputs {
    u64 now = 0;      // agent milliseconds
    u64 unix_ms = 0;  // becomes `as_of_ms`
    std::span<const LinkEntry> links;
    std::span<const views::TunnelView> tunnels;  // only tunnel id, label and profile are read
    std::map<u16, std::string> pop_names;        // PoP id to the PoP list's name
    std::optional<documents::FailoverDoc> last_failover;
};

// The whole document. Rows of reported players come first (those whose flow is still in the
// flow table), then rows of the other flows, each part ordered by tunnel id and flow key; at
// most 1024 rows, `players_truncated` when more were due or a fresh report part says the PoP
// left players out.
documents::PlayersDoc build_player_docs(const QualityTracker& tracker, const datapath::FlowTable& flows,
                                        const PlayerDocInputs& inputs);

// A leg without a usable value: state "unknown" and the reason only.
documents::LegDoc leg_unknown(std::string_view reason);

// The via PoP to agent leg from the link's own measurement; "link_down" without an up link.
documents::LegDoc link_leg_doc(const LinkEntry* link);

// The agent to game server leg from the tunnel's local sample; "stale" past 90000 ms.
documents::LegDoc local_leg_doc(const QualityTracker& tracker, u64 now, u64 tunnel_id);

// A round trip in µs in milliseconds to 0.1.
double shown_ms(u32 microseconds);

}  // namespace veskaloom::quality
