/*
 * Checks the rules that rank PoPs, from single scores and classes up to the full order, site
 * conflicts and the choice of link slots. Each test fills a small table by hand and passes the
 * functions a view of it. The score order is computed when that view is made, so a test that
 * changes the choice, the preferred PoPs or the mode takes a new view before it checks again.
 */
#include "agent/linkmgr/ranking.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace veskaloom::linkmgr {
namespace {

using measure::ProbeStatus;
using measure::ProbeSummary;

PopKey key_of(u8 n) {
    PopKey key{};
    key.fill(n);
    return key;
}

// Loss is fixed at 0, so the score of a measured PoP is simply `rtt` and the expected orders can
// be read off the tables.
PopTarget pop(u8 n, u32 rtt, std::string site = {}, ProbeStatus status = ProbeStatus::measured) {
    PopTarget target;
    target.name = "pop" + std::to_string(n);
    target.key = key_of(n);
    target.site = std::move(site);
    target.measurement = {rtt, 0, status};
    return target;
}

// Owns what a Ranking views.
struct Table {
    explicit Table(std::vector<PopTarget> table) : pops(std::move(table)) {}

    std::vector<PopTarget> pops;
    std::optional<ChosenLocations> chosen;
    std::vector<std::size_t> preferred;
    HeldBack held_back;
    bool automatic = true;
    // Held-back times are compared with this: a PoP held until 2000 is still held, one held until
    // 1000 is not.
    u64 now = 1000;
    // Storage behind the score order of the latest view. It is mutable because `view()` is const,
    // and each call replaces it, so an earlier view must not be used after a later call.
    mutable std::vector<std::size_t> order;

    // Orders the PoPs afresh, as the link manager does after every change to what they rank by.
    Ranking view() const {
        Ranking ranking{pops, automatic, chosen, preferred, held_back, now};
        // Ordering needs the other fields in place, so the ranking is first built without an order
        // and gets it attached afterwards.
        order = score_order(ranking);
        ranking.score_order = order;
        return ranking;
    }
};

TEST(PopScore, WeighsLossAndFlagAndSaturates) {
    struct Case {
        ProbeSummary summary;
        u32 score;
    };
    // The score is the round trip plus 10 per percent of loss, plus 1000000 when flagged: 40 + 2 *
    // 10 = 60. Sums that do not fit 32 bits clamp to the unmeasured score instead of wrapping to a
    // good one: 429496730 * 10 = 4294967300 is too large, while 429496729 * 10 = 4294967290 still
    // fits.
    const Case cases[] = {
        {{40, 2, ProbeStatus::measured}, 60},
        {{40, 0, ProbeStatus::flagged}, 1000040},
        {{0, 429496730, ProbeStatus::measured}, k_unmeasured_score},
        {{0, 429496729, ProbeStatus::measured}, 4294967290},
        {{4294967290, 1, ProbeStatus::measured}, k_unmeasured_score},
        {{4294000000, 0, ProbeStatus::flagged}, k_unmeasured_score},
        {{40, 0, ProbeStatus::no_sample}, k_unmeasured_score},
    };
    for (const Case& c : cases)
        EXPECT_EQ(pop_score(c.summary), c.score) << c.summary.rtt_ms << " " << c.summary.loss_percent;
}

TEST(PlaceClass, FollowsTheChoice) {
    Table table{{pop(1, 10), pop(2, 10), pop(3, 10), pop(4, 10, {}, ProbeStatus::flagged)}};
    EXPECT_EQ(place_class(table.view(), 0), k_other_class);  // no choice

    table.chosen = ChosenLocations{key_of(1), key_of(2)};
    const Ranking view = table.view();
    EXPECT_EQ(place_class(view, 0), k_primary_class);
    EXPECT_EQ(place_class(view, 1), k_backup_class);
    EXPECT_EQ(place_class(view, 2), k_other_class);
    EXPECT_EQ(place_class(view, 9), k_other_class);  // outside the table

    // Index 3 is now the primary by key, but its flag costs it the class.
    table.chosen = ChosenLocations{key_of(4), std::nullopt};
    EXPECT_EQ(place_class(table.view(), 3), k_other_class);  // flagged
    EXPECT_EQ(place_class(table.view(), 1), k_other_class);  // no backup
}

TEST(PopStanding, ComparesClassThenScoreThenOrder) {
    Table table{{pop(1, 50), pop(2, 30), pop(3, 30), pop(4, 90)}};
    table.chosen = ChosenLocations{key_of(4), std::nullopt};
    table.preferred = {2};
    const Ranking view = table.view();
    EXPECT_EQ(pop_standing(view, 2), (PopStanding{k_other_class, 30, 0}));  // first preferred
    EXPECT_EQ(pop_standing(view, 1), (PopStanding{k_other_class, 30, 1}));  // its index
    EXPECT_EQ(pop_standing(view, 9), (PopStanding{k_other_class, k_unmeasured_score, 9}));
    EXPECT_LT(pop_standing(view, 3), pop_standing(view, 2));  // the chosen class wins
    EXPECT_LT(pop_standing(view, 2), pop_standing(view, 1));  // equal scores: order
    EXPECT_LT(pop_standing(view, 1), pop_standing(view, 0));

    // A fixed table ignores the choice and the measurements: index 3 was the primary with a score
    // of 90 and now stands by its position alone.
    table.automatic = false;
    EXPECT_EQ(pop_standing(table.view(), 3), (PopStanding{k_other_class, 0, 3}));
}

TEST(PopScoreKey, RanksHeldBackAndUnmeasuredLast) {
    Table table{{pop(1, 50), pop(2, 10), pop(3, 0, {}, ProbeStatus::no_sample), pop(4, 5), pop(5, 70),
                 pop(6, 20, {}, ProbeStatus::flagged)}};
    table.held_back = {{3, 2000}, {0, 1000}};  // index 0's time has passed
    table.chosen = ChosenLocations{key_of(5), std::nullopt};
    // Index 4 leads as the primary despite its 70 ms. Then come 1 (10), 0 (50) and the flagged 5
    // (1000020), followed by the unmeasured 2. Index 3 is last because it is held back, although
    // its 5 ms is the lowest measured round trip.
    EXPECT_EQ(ranked_pops(table.view()), (std::vector<std::size_t>{4, 1, 0, 5, 2, 3}));
    const auto not_first_two = [](std::size_t index) { return index != 4 && index != 1; };
    EXPECT_EQ(best_pop(table.view(), not_first_two), 0u);
    EXPECT_EQ(best_pop(table.view(), [](std::size_t) { return false; }), std::nullopt);
    // Being held back is worse than being unmeasured, but it does not exclude a PoP: index 3 is
    // still returned when nothing else passes the filter.
    EXPECT_EQ(best_pop(table.view(), [](std::size_t index) { return index == 2 || index == 3; }), 2u);
    EXPECT_EQ(best_pop(table.view(), [](std::size_t index) { return index == 3; }), 3u);  // held back

    table.automatic = false;
    EXPECT_EQ(ranked_pops(table.view()), (std::vector<std::size_t>{0, 1, 2, 3, 4, 5}));
    EXPECT_EQ(best_pop(table.view(), [](std::size_t index) { return index >= 2; }), 2u);
}

TEST(LinkRank, PutsHeldBackBehindEveryStanding) {
    Table table{{pop(1, 10), pop(2, 500)}};
    // Held until 5000 with the clock at 1000, index 0 ranks behind index 1 even though its score
    // is 10 against 500.
    table.held_back = {{0, 5000}};
    EXPECT_LT(link_rank(table.view(), 1), link_rank(table.view(), 0));
}

TEST(SharesSite, CountsLinksAtTheSameSite) {
    Table table{{pop(1, 10, "fra"), pop(2, 20, "fra"), pop(3, 30, "ams"), pop(4, 40),
                 pop(5, 50, "fra", ProbeStatus::flagged)}};
    struct Case {
        const char* what;
        std::optional<ChosenLocations> chosen;
        std::vector<std::size_t> links;
        std::size_t candidate;
        std::optional<std::size_t> ignore;
        bool shares;
    };
    // A shared site counts unless the candidate is chosen and the link is not. A primary and a
    // backup at one site therefore still conflict, and a flagged PoP is treated as unchosen on
    // either side. A candidate without a site does not conflict with the links here.
    const Case cases[] = {
        {"same site", std::nullopt, {0}, 1, std::nullopt, true},
        {"other site", std::nullopt, {0}, 2, std::nullopt, false},
        {"no site", std::nullopt, {0, 1, 2}, 3, std::nullopt, false},
        {"outside the table", std::nullopt, {0}, 7, std::nullopt, false},
        {"ignored link", std::nullopt, {0, 2}, 1, 0, false},
        {"other link still counts", std::nullopt, {0, 1}, 1, 1, true},
        {"chosen candidate beats an unchosen link",
         ChosenLocations{key_of(2), std::nullopt},
         {0},
         1,
         std::nullopt,
         false},
        {"unchosen candidate against a chosen link",
         ChosenLocations{key_of(1), std::nullopt},
         {0},
         1,
         std::nullopt,
         true},
        {"backup against primary", ChosenLocations{key_of(1), key_of(2)}, {0}, 1, std::nullopt, true},
        {"flagged candidate", ChosenLocations{key_of(5), std::nullopt}, {0}, 4, std::nullopt, true},
        {"flagged link counts as unchosen",
         ChosenLocations{key_of(2), key_of(5)},
         {4},
         1,
         std::nullopt,
         false},
    };
    for (const Case& c : cases) {
        table.chosen = c.chosen;
        EXPECT_EQ(shares_site(table.view(), c.links, c.candidate, c.ignore), c.shares) << c.what;
    }
}

TEST(PickLinkSlot, TakesTheFirstBestAndTheLastWorst) {
    Table table{{pop(1, 30), pop(2, 30), pop(3, 10), pop(4, 30)}};
    // Standings by index break the tie between equal scores, so give them one order.
    table.preferred = {0, 1};
    // The results are positions in this list, not PoP indexes. Slot 0 holds index 2, the best with
    // 10; slots 1 and 2 tie at 30, and the preferred order makes slot 2 the worst, or slot 1 once
    // slot 2 is excluded.
    const std::vector<std::size_t> links{2, 0, 1};
    const Ranking view = table.view();
    EXPECT_EQ(pick_link_slot_min(view, links), 0u);
    EXPECT_EQ(pick_link_slot_except(view, links, std::nullopt), 2u);
    EXPECT_EQ(pick_link_slot_except(view, links, 2), 1u);
    EXPECT_EQ(pick_link_slot_min(view, {}), std::nullopt);
    EXPECT_EQ(pick_link_slot_except(view, std::vector<std::size_t>{3}, 0), std::nullopt);

    table.automatic = false;  // all equal but the order: the last of the worst
    const std::vector<std::size_t> same{1, 1};
    EXPECT_EQ(pick_link_slot_min(table.view(), same), 0u);
    EXPECT_EQ(pick_link_slot_except(table.view(), same, std::nullopt), 1u);
}

TEST(ClearlyBetter, NeedsAQuarterPlusTheSlack) {
    struct Case {
        u64 challenger, incumbent, slack;
        bool better;
    };
    // The challenger plus a quarter of it, rounded down, plus the slack must be strictly below the
    // incumbent. The last case needs 64-bit sums: 4294967295 + 1073741823 + 5 would wrap in 32
    // bits to 1073741827 and wrongly look better.
    const Case cases[] = {
        {75, 100, 5, true},           // 75 + 18 + 5 = 98
        {78, 100, 5, false},          // 78 + 19 + 5 = 102
        {30000, 40000, 5000, false},  // 42500
        {28000, 40000, 5000, false},  // 40000 is not below 40000
        {27000, 40000, 5000, true},   // 38750
        {4294967295, 4294967295, 5, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(clearly_better(c.challenger, c.incumbent, c.slack), c.better) << c.challenger;
}

}  // namespace
}  // namespace veskaloom::linkmgr
