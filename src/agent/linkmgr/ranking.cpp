/*
 * Ranks PoPs and links through small keys whose members compare in declared order, the smaller key
 * being the better. Measurements become scores, chosen locations become place classes, and both
 * flow into the standing of a link and the key of a candidate. score_order sorts by what does not
 * depend on the clock; its result must be stored in the view before ranked_pops runs in automatic
 * mode, which then moves held-back PoPs to the end.
 */
#include "agent/linkmgr/ranking.hpp"

#include <algorithm>
#include <numeric>

namespace veskaloom::linkmgr {

namespace {

// Clamps while still in 64 bits; a plain narrowing would wrap a huge sum round to a small, and so
// good, score.
u32 saturate(u64 value) { return static_cast<u32>(std::min<u64>(value, k_unmeasured_score)); }

bool outside(const Ranking& ranking, std::size_t index) { return index >= ranking.pops.size(); }

u32 score_at(const Ranking& ranking, std::size_t index) {
    return outside(ranking, index) ? k_unmeasured_score : pop_score(ranking.pops[index].measurement);
}

}  // namespace

// A round trip of 40 ms with 3 % loss scores 40 + 30 = 70, and 1,000,070 if the PoP is flagged.
u32 pop_score(const measure::ProbeSummary& summary) {
    if (summary.status == measure::ProbeStatus::no_sample) return k_unmeasured_score;
    const u32 loss_weight = saturate(u64{summary.loss_percent} * 10);
    const u32 score = saturate(u64{summary.rtt_ms} + loss_weight);
    if (summary.status == measure::ProbeStatus::flagged) return saturate(u64{score} + k_flagged_penalty);
    return score;
}

u8 place_class(const Ranking& ranking, std::size_t index) {
    if (!ranking.chosen || outside(ranking, index)) return k_other_class;
    const PopTarget& pop = ranking.pops[index];
    // Tested before the key comparisons, so a flagged primary drops to class 2 and an unflagged
    // backup ranks ahead of it.
    if (pop.flagged()) return k_other_class;
    if (pop.key == ranking.chosen->primary) return k_primary_class;
    if (ranking.chosen->backup && pop.key == *ranking.chosen->backup) return k_backup_class;
    return k_other_class;
}

bool is_held_back(const Ranking& ranking, std::size_t index) {
    const auto held = ranking.held_back.find(index);
    // The end time itself is no longer held: an entry of 500 holds at now = 499 but not at 500, so
    // an expired entry has no effect even while it stays in the map.
    return held != ranking.held_back.end() && held->second > ranking.now;
}

PopStanding pop_standing(const Ranking& ranking, std::size_t pop_index) {
    if (!ranking.automatic) return {k_other_class, 0, pop_index};
    const auto preferred = std::find(ranking.preferred.begin(), ranking.preferred.end(), pop_index);
    // With preferred = {4, 1}, PoP 4 gets order 0 and PoP 1 gets order 1, while PoP 3, not listed,
    // keeps its table index 3.
    const u64 order = preferred != ranking.preferred.end()
                          ? static_cast<u64>(preferred - ranking.preferred.begin())
                          : pop_index;
    return {place_class(ranking, pop_index), score_at(ranking, pop_index), order};
}

PopScoreKey pop_score_key(const Ranking& ranking, std::size_t index) {
    // Being unmeasured weighs more than the place class, so a chosen primary without a sample
    // ranks behind any measured PoP that is equally held back or free.
    return {is_held_back(ranking, index), outside(ranking, index) || !ranking.pops[index].measured(),
            place_class(ranking, index), score_at(ranking, index), index};
}

LinkRank link_rank(const Ranking& ranking, std::size_t pop_index) {
    return {is_held_back(ranking, pop_index), pop_standing(ranking, pop_index)};
}

std::vector<std::size_t> score_order(const Ranking& ranking) {
    std::vector<PopScoreKey> keys(ranking.pops.size());
    for (std::size_t i = 0; i < keys.size(); ++i) {
        keys[i] = pop_score_key(ranking, i);
        keys[i].held_back = false;
    }
    // The index is the last key member, so no two keys are equal and an unstable sort still gives
    // one fixed order.
    std::sort(keys.begin(), keys.end());
    std::vector<std::size_t> order(keys.size());
    std::transform(keys.begin(), keys.end(), order.begin(), [](const PopScoreKey& key) { return key.index; });
    return order;
}

std::vector<std::size_t> ranked_pops(const Ranking& ranking) {
    if (!ranking.automatic) {
        std::vector<std::size_t> order(ranking.pops.size());
        std::iota(order.begin(), order.end(), std::size_t{0});
        return order;
    }
    std::vector<std::size_t> order(ranking.score_order.begin(), ranking.score_order.end());
    // Stability keeps the score order inside both groups: {2, 0, 1} with PoP 2 held back becomes
    // {0, 1, 2}.
    std::stable_partition(order.begin(), order.end(),
                          [&](std::size_t index) { return !is_held_back(ranking, index); });
    return order;
}

bool shares_site(const Ranking& ranking, std::span<const std::size_t> link_pops, std::size_t index,
                 std::optional<std::size_t> ignore) {
    if (outside(ranking, index) || ranking.pops[index].site.empty()) return false;
    const PopTarget& candidate = ranking.pops[index];
    const u8 candidate_class = place_class(ranking, index);
    for (std::size_t position = 0; position < link_pops.size(); ++position) {
        const std::size_t linked = link_pops[position];
        // An empty `ignore` equals no position, so then no link is passed over for it.
        if (position == ignore || outside(ranking, linked)) continue;
        if (ranking.pops[linked].site != candidate.site) continue;
        // A chosen location may join a site held only by a less preferred one.
        if (ranking.chosen && !candidate.flagged() && candidate_class < place_class(ranking, linked))
            continue;
        return true;
    }
    return false;
}

std::optional<std::size_t> pick_link_slot_min(const Ranking& ranking,
                                              std::span<const std::size_t> link_pops) {
    std::optional<std::size_t> best;
    std::optional<PopStanding> best_standing;
    for (std::size_t position = 0; position < link_pops.size(); ++position) {
        const PopStanding standing = pop_standing(ranking, link_pops[position]);
        if (!best_standing || standing < *best_standing) {
            best = position;
            best_standing = standing;
        }
    }
    return best;
}

std::optional<std::size_t> pick_link_slot_except(const Ranking& ranking,
                                                 std::span<const std::size_t> link_pops,
                                                 std::optional<std::size_t> except) {
    std::optional<std::size_t> worst;
    std::optional<PopStanding> worst_standing;
    for (std::size_t position = 0; position < link_pops.size(); ++position) {
        if (position == except) continue;
        const PopStanding standing = pop_standing(ranking, link_pops[position]);
        // Accepting equals moves the pick to the last of them, while pick_link_slot_min stays on
        // the first, so two links of equal standing are never both best and worst.
        if (!worst_standing || standing >= *worst_standing) {
            worst = position;
            worst_standing = standing;
        }
    }
    return worst;
}

// The quarter is rounded down: for a = 100 and slack = 10 the sum is 135, so b must be at least
// 136.
bool clearly_better(u64 a, u64 b, u64 slack) { return a + a / 4 + slack < b; }

}  // namespace veskaloom::linkmgr
