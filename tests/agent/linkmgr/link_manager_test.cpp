#include "agent/linkmgr/link_manager.hpp"

#include <gtest/gtest.h>

#include "scenario.hpp"

namespace veskaloom::linkmgr {
namespace {

using test::PopSpec;
using test::Scenario;

// Delays giving a round trip of `rtt_ms` (the upper half one way).
PopSpec rtt(u64 rtt_ms, std::string site = {}) { return {std::move(site), rtt_ms / 2, rtt_ms - rtt_ms / 2}; }

// Runs until the manager has a usable active link and every link is up, then one second more
// so that the PoPs have seen the roles.
void settle(Scenario& s, u64 limit_ms = 10000) {
    ASSERT_TRUE(s.run_until(
        [&] {
            const link::Link* active = s.manager().active_link();
            return active && active->state == link::LinkState::up && s.all_links_up() &&
                   s.manager().links().size() == std::min<std::size_t>(s.manager().pops().size(), 2);
        },
        limit_ms));
    s.run_for(1000);
}

std::size_t active_changes(const Scenario& s) { return s.events_of<ManagerEvent::ActiveChanged>().size(); }

TEST(LinkManager, LinksTheTwoBestMeasuredPopsAndMakesTheBestActive) {
    Scenario s({rtt(30), rtt(100), rtt(40)});
    settle(s);
    EXPECT_EQ(s.linked_pops(), (std::vector<std::size_t>{0, 2}));
    EXPECT_EQ(s.active_pop(), 0u);
    EXPECT_TRUE(s.manager().measured());
    EXPECT_EQ(s.manager().pops()[1].measurement,
              (measure::ProbeSummary{100, 0, measure::ProbeStatus::measured}));
    EXPECT_EQ(s.manager().failovers(), 0u);
    // The PoPs see the roles in the keepalives.
    EXPECT_TRUE(s.pop(0).peer->latest_session()->last_keepalive->active);
    EXPECT_FALSE(s.pop(2).peer->latest_session()->last_keepalive->active);
    EXPECT_EQ(s.pop(0).peer->latest_session()->last_keepalive->epoch, s.manager().epoch());
    EXPECT_EQ(s.manager().location_ids_in_link_order(), (std::vector<PopKey>{s.key(0), s.key(2)}));
    const auto others = s.manager().pops_by_score(s.now());
    ASSERT_EQ(others.size(), 1u);
    EXPECT_EQ(others[0].index, 1u);
}

TEST(LinkManager, FirstChoiceWaitsForABetterPopStillHandshaking) {
    struct Case {
        const char* what;
        u64 better_rtt_ms;
        bool better_answers;
        std::size_t first_active;
        u64 not_before, not_after;
    };
    const Case cases[] = {
        {"the better PoP comes up late", 800, true, 0, 800, 900},
        {"the better PoP never answers", 20, false, 1, 3000, 3000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Scenario s({rtt(c.better_rtt_ms), rtt(40)});
        if (!c.better_answers) s.pop(0).peer->set_handshake_answer(edgesim::HandshakeAnswer::ignore());
        // The previous run's links rank the PoPs before the first round completes.
        const PopKey previous[] = {s.key(0), s.key(1)};
        s.manager().seed_last_links(previous);
        ASSERT_TRUE(s.run_until([&] { return s.active_pop().has_value(); }, 5000));
        const auto changes = s.events_of<ManagerEvent::ActiveChanged>();
        ASSERT_EQ(changes.size(), 1u);
        EXPECT_GE(changes[0].first, c.not_before);
        EXPECT_LE(changes[0].first, c.not_after);
        EXPECT_EQ(s.active_pop(), c.first_active);
        EXPECT_EQ(s.manager().failovers(), 0u);
    }
}

TEST(LinkManager, SilentActiveLinkFailsOverAndIsReplacedAfterItsStagger) {
    Scenario s({rtt(20), rtt(40), rtt(60)});
    settle(s);
    ASSERT_EQ(s.active_pop(), 0u);
    const u64 epoch = s.manager().epoch();

    s.pop(0).silent = true;
    const u64 silenced = s.now();
    ASSERT_TRUE(s.run_until([&] { return s.active_pop() == 1u; }, 5000));
    const auto downs = s.events_of<ManagerEvent::Down>();
    ASSERT_EQ(downs.size(), 1u);
    EXPECT_EQ(downs[0].second, (ManagerEvent::Down{101, true}));
    EXPECT_GT(downs[0].first, silenced + 750);
    EXPECT_LT(downs[0].first, silenced + 1100);
    EXPECT_EQ(s.manager().failovers(), 1u);
    EXPECT_GT(s.manager().epoch(), epoch);
    EXPECT_TRUE(s.manager().held_back(0, s.now()));
    EXPECT_FALSE(s.manager().held_back(0, downs[0].first + k_hold_back_ms));

    // The dead link goes after its stagger; its PoP is held back, so the spare one is linked.
    ASSERT_TRUE(s.run_until([&] { return s.linked_pops() == std::vector<std::size_t>{1, 2}; }, 25000));
    const auto closed = s.events_of<ManagerEvent::LinkClosed>();
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_EQ(s.pop_of_socket(closed[0].second.socket_id), 0u);
    EXPECT_GE(closed[0].first, downs[0].first + k_min_stagger_ms);
    EXPECT_LT(closed[0].first, downs[0].first + k_min_stagger_ms + k_stagger_spread_ms);
    EXPECT_EQ(s.manager().failovers(), 1u);
    EXPECT_TRUE(s.pop(1).peer->latest_session()->last_keepalive->active);
    EXPECT_EQ(s.pop(1).peer->latest_session()->last_keepalive->epoch, s.manager().epoch());
}

TEST(LinkManager, DownLinkStaysWithoutASparePop) {
    Scenario s({rtt(20), rtt(40)});
    settle(s);
    s.pop(0).silent = true;
    s.run_for(40000, 5);
    EXPECT_EQ(s.active_pop(), 1u);
    EXPECT_EQ(s.linked_pops(), (std::vector<std::size_t>{0, 1}));
    EXPECT_TRUE(s.events_of<ManagerEvent::LinkClosed>().empty());
    EXPECT_EQ(s.manager().failovers(), 1u);
}

TEST(LinkManager, MovesToAFasterLinkOnlyWhenClearlyAndLastinglyBetter) {
    struct Case {
        u64 standby_rtt_ms;
        bool moves;
    };
    // Against an active link at 40 ms: 30 + 7.5 + 5 and 28 + 7 + 5 are not below 40.
    const Case cases[] = {{30, false}, {28, false}, {27, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.standby_rtt_ms);
        // The standby ranks first once measured, as the active PoP answers no measurement;
        // only its round trip on the link holds it back.
        Scenario s({rtt(40), rtt(100)});
        s.pop(0).answers_probes = false;
        const PopKey previous[] = {s.key(0), s.key(1)};
        s.manager().seed_last_links(previous);
        settle(s);
        s.run_for(5000);
        ASSERT_EQ(s.active_pop(), 0u);
        const u64 changed = s.now();
        s.pop(1).delay_up_ms = c.standby_rtt_ms / 2;
        s.pop(1).delay_down_ms = c.standby_rtt_ms - c.standby_rtt_ms / 2;
        const bool moved = s.run_until([&] { return s.active_pop() == 1u; }, 120000);
        EXPECT_EQ(moved, c.moves);
        EXPECT_EQ(s.manager().failovers(), 0u);
        if (!c.moves) continue;
        const auto changes = s.events_of<ManagerEvent::ActiveChanged>();
        // The standby needs half a minute of keepalives to look better, then 60 s of being better.
        EXPECT_GE(changes.back().first, changed + k_move_hold_ms);
        EXPECT_LE(changes.back().first, changed + k_move_hold_ms + 40000);
    }
}

TEST(LinkManager, ReportsTheSmallestInnerMtuOfTheLinksUp) {
    Scenario s({rtt(20), rtt(40)});
    s.pop(1).peer->config().path_mtu = 1400;  // answers only the 1380 and 1308 probes
    settle(s);
    s.run_for(2000);
    const auto mtus = s.events_of<ManagerEvent::InnerMtu>();
    ASSERT_FALSE(mtus.empty());
    EXPECT_EQ(mtus.back().second.mtu, 1352);
}

// The active link's figures follow its path: the smoothed round trip its delays, the share of
// keepalives lost what the path drops toward the agent (the simulator's impairment), over enough
// samples in virtual time to tell 5 % from none and from three times as much.
TEST(LinkManager, LossAndRoundTripFiguresFollowTheImpairment) {
    Scenario s({rtt(20), rtt(40)});
    settle(s);
    const std::size_t active = *s.active_pop();
    s.pop(active).to_agent.configure({.loss_permille = 50, .delay_ms = 20});
    const auto active_link = [&]() -> const link::Link& { return *s.manager().active_link(); };
    const u64 answered = active_link().keepalives_answered;
    const u64 lost = active_link().keepalives_lost;
    const auto samples = [&] {
        return active_link().keepalives_answered - answered + active_link().keepalives_lost - lost;
    };
    ASSERT_TRUE(s.run_until([&] { return s.active_pop() == active && samples() >= 800; }, 400'000));
    EXPECT_NEAR(*active_link().srtt / 1000.0, 40.0, 2.0);
    const double lost_share =
        static_cast<double>(active_link().keepalives_lost - lost) / static_cast<double>(samples());
    EXPECT_GT(lost_share, 0.03);
    EXPECT_LT(lost_share, 0.08);
}

TEST(LinkManager, ChosenPrimaryTakesOverAtOnce) {
    Scenario s({rtt(20), rtt(60)});
    settle(s);
    ASSERT_EQ(s.active_pop(), 0u);
    s.manager().set_chosen_locations(s.now(), ChosenLocations{s.key(1), std::nullopt});
    EXPECT_TRUE(s.manager().primary_pending());
    s.run_for(2);
    EXPECT_EQ(s.active_pop(), 1u);
    EXPECT_FALSE(s.manager().primary_pending());
    EXPECT_EQ(s.manager().failovers(), 0u);
}

TEST(LinkManager, ReplacesAStandbyOnlyByAClearlyBetterPop) {
    struct Case {
        u64 challenger_rtt_ms;
        bool replaced;
    };
    const Case cases[] = {{75, true}, {78, false}};  // 75 + 18 + 5 < 100; 78 + 19 + 5 is not
    for (const Case& c : cases) {
        SCOPED_TRACE(c.challenger_rtt_ms);
        Scenario s({rtt(30), rtt(100), rtt(c.challenger_rtt_ms)});
        const PopKey previous[] = {s.key(0), s.key(1)};
        s.manager().seed_last_links(previous);
        s.run_for(10000);
        const std::vector<std::size_t> expected{0, c.replaced ? 2u : 1u};
        EXPECT_EQ(s.linked_pops(), expected);
        EXPECT_EQ(s.active_pop(), 0u);
    }
}

TEST(LinkManager, KeepsItsLinksAtSeparateSites) {
    // Filling: the second link goes to another site even though it ranks lower.
    {
        Scenario s({rtt(10, "fra"), rtt(20, "fra"), rtt(50, "ams")});
        settle(s);
        EXPECT_EQ(s.linked_pops(), (std::vector<std::size_t>{0, 2}));
    }
    // Standby replacement: a standby at the active link's site gives way to a measured PoP of
    // another site, whatever its score.
    {
        Scenario s({rtt(10, "fra"), rtt(20, "fra"), rtt(500, "ams")});
        const PopKey previous[] = {s.key(0), s.key(1)};
        s.manager().seed_last_links(previous);
        s.run_for(10000);
        EXPECT_EQ(s.linked_pops(), (std::vector<std::size_t>{0, 2}));
        EXPECT_EQ(s.active_pop(), 0u);
    }
}

TEST(LinkManager, BacksOffMeasurementWhileAPopStaysSilent) {
    Scenario s({rtt(20), rtt(40)});
    s.pop(1).answers_probes = false;
    std::vector<u64> starts;
    std::vector<u64> ends;
    bool measuring = false;
    ASSERT_TRUE(s.run_until(
        [&] {
            const bool now_measuring = s.manager().measuring();
            if (now_measuring && !measuring) starts.push_back(s.now());
            if (!now_measuring && measuring) {
                ends.push_back(s.now());
                // Only the sixth round hears from both PoPs.
                s.pop(1).answers_probes = ends.size() == 5;
            }
            measuring = now_measuring;
            return starts.size() == 8;
        },
        2000000, 10));
    std::vector<u64> gaps;
    for (std::size_t k = 0; k + 1 < starts.size(); ++k) gaps.push_back(starts[k + 1] - ends[k]);
    EXPECT_EQ(gaps, (std::vector<u64>{30000, 60000, 120000, 240000, 300000, 300000, 30000}));
}

TEST(LinkManager, StartsARoundWhenAChosenLocationHasNoMeasurement) {
    Scenario s({rtt(20), rtt(40), rtt(60)});
    s.pop(2).answers_probes = false;
    settle(s);
    s.run_for(3000);
    ASSERT_FALSE(s.manager().measuring());
    ASSERT_GT(s.manager().next_round(), s.now() + 1000);
    s.manager().set_chosen_locations(s.now(), ChosenLocations{s.key(2), std::nullopt});
    s.run_for(1);
    EXPECT_TRUE(s.manager().measuring());
}

TEST(LinkManager, NewPopTableKeepsLinksToPopsThatStayed) {
    Scenario s({rtt(20), rtt(40), rtt(60)});
    settle(s);
    ASSERT_EQ(s.linked_pops(), (std::vector<std::size_t>{0, 1}));
    const measure::ProbeSummary kept = s.manager().pops()[0].measurement;
    const u64 moved_socket = s.manager().links()[0].socket_id;
    const u64 dropped_socket = s.manager().links()[1].socket_id;

    std::vector<PopTarget> table = s.table();
    PopTarget readdressed = table[1];
    readdressed.endpoint.port = 9000;
    PopTarget fresh = table[2];
    fresh.key.fill(0xee);
    fresh.endpoint.address = {198, 51, 100, 9};
    s.manager().replace_pops({fresh, table[0], readdressed, table[2]});

    ASSERT_EQ(s.manager().links().size(), 1u);
    EXPECT_EQ(s.manager().links()[0].socket_id, moved_socket);
    EXPECT_EQ(s.manager().links()[0].pop_index, 1u);
    EXPECT_EQ(s.manager().pops()[1].measurement, kept);
    EXPECT_EQ(s.manager().pops()[2].measurement.status, measure::ProbeStatus::no_sample);
    EXPECT_EQ(s.manager().pops()[3].measurement.status, measure::ProbeStatus::measured);
    EXPECT_EQ(s.manager().pops()[0].measurement.status, measure::ProbeStatus::no_sample);
    EXPECT_FALSE(s.manager().measuring());
    s.flush();
    const auto closed = s.events_of<ManagerEvent::LinkClosed>();
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_EQ(closed[0].second.socket_id, dropped_socket);
    // The free slot goes to the measured PoP that is left.
    s.run_for(1000);
    EXPECT_EQ(s.pop(1).peer->latest_session()->closed_by_agent, proto::CloseReason::deselected);
    EXPECT_EQ(s.linked_pops(), (std::vector<std::size_t>{0, 2}));
    EXPECT_EQ(s.active_pop(), 0u);
}

TEST(LinkManager, FirstPopTableStartsMeasuringAtOnce) {
    Scenario s({rtt(20), rtt(40)});
    const std::vector<PopTarget> table = s.table();
    s.manager().replace_pops({});
    s.run_for(5000);
    EXPECT_TRUE(s.manager().links().empty());
    EXPECT_TRUE(s.manager().measured());
    s.manager().replace_pops(table);
    EXPECT_FALSE(s.manager().measured());
    EXPECT_EQ(s.manager().next_round(), 0u);
    settle(s);
    EXPECT_EQ(s.active_pop(), 0u);
}

TEST(LinkManager, DrainingActiveLinkFailsOverAndIsDropped) {
    Scenario s({rtt(20), rtt(40), rtt(60)});
    settle(s);
    s.pop(0).peer->config().draining = true;
    ASSERT_TRUE(s.run_until([&] { return s.active_pop() == 1u; }, 3000));
    EXPECT_EQ(s.manager().failovers(), 1u);
    // A draining link that is not active goes at the next tick when a spare PoP exists.
    ASSERT_TRUE(s.run_until([&] { return s.linked_pops() == std::vector<std::size_t>{1, 2}; }, 3000));
    EXPECT_TRUE(s.manager().held_back(0, s.now()));
}

// When every link that is up drains, the active link stays as it is instead of being set again
// at every tick; a link that is not draining takes over once it is up.
TEST(LinkManager, KeepsTheActiveLinkWhileEveryUpLinkDrains) {
    Scenario s({rtt(20), rtt(40)});
    settle(s);
    s.pop(0).peer->config().draining = true;
    s.pop(1).peer->config().draining = true;
    ASSERT_TRUE(s.run_until(
        [&] {
            const auto links = s.manager().links();
            return links[0].draining && links[1].draining && s.active_pop().has_value();
        },
        3000));
    s.run_for(1000);
    const u64 failovers = s.manager().failovers();
    const u64 epoch = s.manager().epoch();
    const std::size_t changes = active_changes(s);
    const std::optional<std::size_t> kept = s.active_pop();
    EXPECT_LE(failovers, 2u);
    EXPECT_TRUE(s.manager().location_ids_in_link_order().empty());

    s.run_for(20000);
    EXPECT_EQ(s.manager().failovers(), failovers);
    EXPECT_EQ(s.manager().epoch(), epoch);
    EXPECT_EQ(active_changes(s), changes);
    EXPECT_EQ(s.active_pop(), kept);
    EXPECT_EQ(s.manager().links().size(), 2u);

    s.pop(1).peer->config().draining = false;
    ASSERT_TRUE(s.run_until([&] { return s.active_pop() == 1u && !s.manager().links()[1].draining; }, 3000));
    EXPECT_EQ(s.manager().failovers(), kept == 1u ? failovers : failovers + 1);
}

TEST(LinkManager, CloseAllLinksSaysGoodbyeAndStopsTicking) {
    Scenario s({rtt(20), rtt(40)});
    settle(s);
    s.manager().close_all_links();
    s.flush();
    s.run_for(100);
    for (std::size_t i = 0; i < 2; ++i)
        EXPECT_EQ(s.pop(i).peer->latest_session()->closed_by_agent, proto::CloseReason::shutdown);
    for (const link::Link& link : s.manager().links()) EXPECT_EQ(link.state, link::LinkState::closed);

    s.run_for(5000);
    EXPECT_TRUE(s.manager().take_outbox().empty());
    EXPECT_TRUE(s.manager().take_measure_outbox().empty());
    // A late datagram still reaches its link, which is closed.
    const edgesim::PopPeer& peer = *s.pop(0).peer;
    const auto late = peer.seal_with_sequence(peer.latest_session()->id, proto::EnvelopeKind::to_agent,
                                              proto::make_sequence(0, 999), std::vector<u8>(20, 0));
    ASSERT_TRUE(late);
    const ReceiveResult result = s.receive_on(s.manager().links()[0].socket_id, *late);
    EXPECT_EQ(result.pop_id, 101);
    EXPECT_EQ(result.outcome.kind, link::LinkReceiveOutcome::Kind::dropped);
    EXPECT_EQ(s.manager().links()[0].state, link::LinkState::closed);
}

TEST(LinkManager, IgnoresADatagramForAnUnknownSocket) {
    Scenario s({rtt(20)});
    const std::vector<u8> datagram(40, 0);
    const ReceiveResult result = s.receive_on(77, datagram);
    EXPECT_FALSE(result.pop_id);
    EXPECT_EQ(result.outcome.kind, link::LinkReceiveOutcome::Kind::handled);
}

TEST(LinkManager, SeedsThePreferredPopsFromTheChoiceAndThePreviousLinks) {
    Scenario s({rtt(20), rtt(20), rtt(20), rtt(20), rtt(20)});
    PopKey unknown{};
    unknown.fill(0x55);
    const PopKey previous[] = {unknown, s.key(3), s.key(1), s.key(4)};
    s.manager().seed_last_links(previous);
    EXPECT_EQ(std::vector<std::size_t>(s.manager().preferred().begin(), s.manager().preferred().end()),
              (std::vector<std::size_t>{3, 1}));

    s.manager().set_chosen_locations(0, ChosenLocations{s.key(3), s.key(2)});
    const PopKey with_primary[] = {s.key(0), s.key(3), s.key(4)};
    s.manager().seed_last_links(with_primary);
    EXPECT_EQ(std::vector<std::size_t>(s.manager().preferred().begin(), s.manager().preferred().end()),
              (std::vector<std::size_t>{3, 2}));

    s.run_for(100);
    EXPECT_EQ(s.linked_pops(), (std::vector<std::size_t>{3, 2}));
}

TEST(LinkManager, FixedTableIsNotMeasuredAndKeepsItsOrder) {
    Scenario s({rtt(200), rtt(20), rtt(10)}, false);
    settle(s);
    EXPECT_TRUE(s.manager().take_measure_outbox().empty());
    EXPECT_EQ(s.linked_pops(), (std::vector<std::size_t>{0, 1}));
    EXPECT_EQ(s.active_pop(), 0u);
    EXPECT_TRUE(s.manager().location_ids_in_link_order().empty());
    s.manager().set_chosen_locations(s.now(), ChosenLocations{s.key(2), std::nullopt});
    EXPECT_FALSE(s.manager().chosen());
}

// A fixed table is tried in its order; a PoP whose link was dropped for being down is not
// linked again in the same tick, so the spare gets its turn.
TEST(LinkManager, FixedTableReplacesADeadPopByTheSpare) {
    struct Case {
        const char* what;
        std::vector<std::size_t> dead;
    };
    const Case cases[] = {{"one dead", {0}}, {"two dead", {0, 1}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Scenario s({rtt(20), rtt(40), rtt(60)}, false);
        for (std::size_t dead : c.dead) s.pop(dead).silent = true;
        // The dead links go after their stagger of 15 to 20 s.
        ASSERT_TRUE(s.run_until(
            [&] {
                const std::vector<std::size_t> linked = s.linked_pops();
                return std::find(linked.begin(), linked.end(), 2u) != linked.end() && s.active_pop();
            },
            k_min_stagger_ms + k_stagger_spread_ms + 1000, 5));
        if (c.dead.size() == 1) {
            EXPECT_EQ(s.active_pop(), 1u);
            EXPECT_EQ(s.linked_pops(), (std::vector<std::size_t>{1, 2}));
        } else {
            EXPECT_EQ(s.active_pop(), 2u);
        }
        const auto closed = s.events_of<ManagerEvent::LinkClosed>();
        ASSERT_FALSE(closed.empty());
        EXPECT_EQ(s.pop_of_socket(closed[0].second.socket_id), c.dead[0]);
    }
}

// No handshake can be built for a PoP key of low order: its link backs off without spinning
// (the scenario checks every wake-up) and is left for the spare like a PoP that never answers.
TEST(LinkManager, APopKeyOfLowOrderIsLeftForTheSpare) {
    Scenario s({rtt(20), rtt(40), rtt(60)}, false);
    std::vector<PopTarget> table = s.table();
    table[0].key = PopKey{};
    s.manager().replace_pops(table);
    ASSERT_TRUE(s.run_until(
        [&] {
            return s.linked_pops() == std::vector<std::size_t>{1, 2};
        },
        k_min_stagger_ms + k_stagger_spread_ms, 5));
    EXPECT_EQ(s.active_pop(), 1u);
    const auto downs = s.events_of<ManagerEvent::Down>();
    ASSERT_FALSE(downs.empty());
    for (const auto& [at, down] : downs) EXPECT_EQ(down, (ManagerEvent::Down{101, false}));
    // Each failed attempt waits longer than the one before.
    EXPECT_LE(downs.size(), 6u);
}

}  // namespace
}  // namespace veskaloom::linkmgr
