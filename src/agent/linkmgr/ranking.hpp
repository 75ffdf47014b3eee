#pragma once
// The arithmetic of PoP choice: scores, place classes, standings and site separation. Pure
// functions over a read-only view of the link manager, so each rule can be checked alone.

#include <compare>
#include <cstddef>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "agent/linkmgr/pop_target.hpp"
#include "agent/state/locations.hpp"

namespace veskaloom::linkmgr {

using state::ChosenLocations;

inline constexpr u32 k_unmeasured_score = 4294967295;
// Added to a flagged PoP's score, so that it ranks behind every unflagged measured one.
inline constexpr u32 k_flagged_penalty = 1'000'000;

// Place classes: the chosen primary, the chosen backup, anything else.
inline constexpr u8 k_primary_class = 0;
inline constexpr u8 k_backup_class = 1;
inline constexpr u8 k_other_class = 2;

// PoP index to the time until which it is held back.
using HeldBack = std::map<std::size_t, u64>;

// Smaller is better: the round trip in ms plus ten per percent of loss, saturating; unmeasured
// PoPs score the maximum.
u32 pop_score(const measure::ProbeSummary& summary);

// How a link's PoP ranks: by class, then score, then order (members in that order).
struct PopStanding {
    u8 place_class = k_other_class;
    u32 score = k_unmeasured_score;
    u64 order = 0;
    auto operator<=>(const PopStanding&) const = default;
};

// How a PoP ranks as a candidate for a new link; false before true, smaller first.
struct PopScoreKey {
    bool held_back = false;
    bool unmeasured = false;
    u8 place_class = k_other_class;
    u32 score = k_unmeasured_score;
    std::size_t index = 0;
    auto operator<=>(const PopScoreKey&) const = default;
};

// How a link ranks as the active link.
struct LinkRank {
    bool held_back = false;
    PopStanding standing;
    auto operator<=>(const LinkRank&) const = default;
};

// What the ranking reads of the manager at one moment.
struct Ranking {
    std::span<const PopTarget> pops;
    bool automatic = true;  // false: the operator's table order is the preference
    const std::optional<ChosenLocations>& chosen;
    std::span<const std::size_t> preferred;
    const HeldBack& held_back;
    u64 now = 0;
    // Every PoP index by score_order below, kept by the owner while the table, its measurements
    // and the choice of locations stay as they are; read in automatic mode only.
    std::span<const std::size_t> score_order = {};
};

// 0 for the chosen primary, 1 for the chosen backup, else 2 (also for a flagged PoP, without a
// choice, or outside the table).
u8 place_class(const Ranking& ranking, std::size_t index);

bool is_held_back(const Ranking& ranking, std::size_t index);

// The standing of a link to the PoP at `pop_index`; in fixed mode (0, 2, index).
PopStanding pop_standing(const Ranking& ranking, std::size_t pop_index);

PopScoreKey pop_score_key(const Ranking& ranking, std::size_t index);

LinkRank link_rank(const Ranking& ranking, std::size_t pop_index);

// Every PoP index by pop_score_key less its held-back part, which alone changes with time: the
// order a measurement round leaves until the table or the choice of locations changes.
std::vector<std::size_t> score_order(const Ranking& ranking);

// Every PoP index, by pop_score_key in automatic mode, in table order in fixed mode.
std::vector<std::size_t> ranked_pops(const Ranking& ranking);

// The first PoP by pop_score_key (table order in fixed mode) that `accepts` takes: the head of
// ranked_pops filtered. Walks the score order and stops at the first taken PoP not held back,
// so a tick costs what its links do, not what the table does.
template <typename Accepts>
std::optional<std::size_t> best_pop(const Ranking& ranking, Accepts accepts) {
    if (!ranking.automatic) {
        for (std::size_t index = 0; index < ranking.pops.size(); ++index)
            if (accepts(index)) return index;
        return std::nullopt;
    }
    std::optional<std::size_t> held;
    for (std::size_t index : ranking.score_order) {
        if (!accepts(index)) continue;
        if (!is_held_back(ranking, index)) return index;
        if (!held) held = index;
    }
    return held;
}

// `link_pops` holds the PoP index of each link, in link order; positions below index into it.

// Whether the PoP at `index` would share a site with a link other than the one at `ignore`.
// A linked PoP of a worse place class does not count against an unflagged chosen candidate.
bool shares_site(const Ranking& ranking, std::span<const std::size_t> link_pops, std::size_t index,
                 std::optional<std::size_t> ignore = std::nullopt);

// The position of the best link by standing, the first of equals.
std::optional<std::size_t> pick_link_slot_min(const Ranking& ranking, std::span<const std::size_t> link_pops);

// The position of the worst link by standing other than the one at `except`, the last of equals.
std::optional<std::size_t> pick_link_slot_except(const Ranking& ranking,
                                                 std::span<const std::size_t> link_pops,
                                                 std::optional<std::size_t> except);

// a + a / 4 + slack < b without overflow: a is 25 % plus the slack better than b.
bool clearly_better(u64 a, u64 b, u64 slack);

}  // namespace veskaloom::linkmgr
