// The tick in virtual time against simulated PoPs: the agent state and its events, failovers,
// the deadline, the sockets toward the PoPs, the command batch and the agent report.

#include <gtest/gtest.h>

#include "agent/runtime/runtime_world.hpp"

namespace veskaloom::runtime {
namespace {

using test::RuntimeWorld;
using test::WorldOptions;

// Returns the events after the first from lines. The start is limited to the number of lines, so a
// count that is too large gives an empty result and not an iterator past the end.
std::vector<std::string> events_since(const RuntimeWorld& world, std::size_t from) {
    std::vector<std::string> lines = world.event_lines();
    return {lines.begin() + static_cast<std::ptrdiff_t>(std::min(from, lines.size())), lines.end()};
}

TEST(AgentStateEvents, OneEventPerChangeAsTheTableSays) {
    using enum AgentState;
    struct Case {
        const char* what;
        std::optional<AgentState> from;
        AgentState to;
        bool claimed;
        std::optional<std::string> event;  // "kind level text"
    };
    // The connection-lost warning appears only when the agent leaves serving; moves between states
    // that were not serving stay silent. The claimed flag matters for unclaimed: a claimed agent
    // is told that it is not known yet, while an unclaimed one hears nothing from connecting and
    // only the ordinary connection-lost warning from serving. A state that stays the same gives no
    // event.
    const Case cases[] = {
        {"first tick", std::nullopt, selecting, true, std::nullopt},
        {"first tick connecting", std::nullopt, connecting, true, std::nullopt},
        {"online", connecting, serving, true, "online good Online through Frankfurt"},
        {"first state serving", std::nullopt, serving, true, "online good Online through Frankfurt"},
        {"unreachable", connecting, isolated, true, "offline problem Cannot reach any location"},
        {"unreachable after serving", serving, isolated, true, "offline problem Cannot reach any location"},
        {"not known, claimed", connecting, unclaimed, true,
         "not_known_yet warning Our network does not know this PC yet"},
        {"not known, unclaimed", connecting, unclaimed, false, std::nullopt},
        {"not known after serving, unclaimed", serving, unclaimed, false,
         "offline warning Connection lost; reconnecting"},
        {"paused", serving, suspended, false, "paused problem The account is paused"},
        {"update", connecting, update_required, true, "update_needed problem Veskaloom needs an update"},
        {"lost", serving, connecting, true, "offline warning Connection lost; reconnecting"},
        {"lost to selecting", serving, selecting, true, "offline warning Connection lost; reconnecting"},
        {"selecting to connecting", selecting, connecting, true, std::nullopt},
        {"isolated to connecting", isolated, connecting, true, std::nullopt},
        {"same", serving, serving, true, std::nullopt},
    };
    for (const Case& c : cases) {
        const std::optional<UiEventText> event = state_change_event(c.from, c.to, "Frankfurt", c.claimed);
        // The event is joined into one line in the form the table uses. No event stays an empty
        // optional, so it cannot be mistaken for an event with empty text.
        std::optional<std::string> line;
        if (event)
            line = std::string(event->kind.word()) + " " + std::string(event_level_word(event->level)) + " " +
                   event->text;
        EXPECT_EQ(line, c.event) << c.what;
    }
    // The location is also given as data, apart from the sentence. An event without a location has
    // null data and not an empty object.
    EXPECT_EQ(state_change_event(AgentState::connecting, AgentState::serving, "Frankfurt", true)->data,
              (nlohmann::json{{"location", "Frankfurt"}}));
    EXPECT_TRUE(state_change_event(AgentState::connecting, AgentState::isolated, "x", true)->data.is_null());
}

TEST(AgentState, FirstTickSelectsWithoutAnEventThenServesOnline) {
    RuntimeWorld world;
    // The state is already selecting before any virtual time has passed, and entering it from no
    // state leaves no event behind. After serving, the only event is the online one.
    EXPECT_EQ(world.runtime().state(), AgentState::selecting);
    EXPECT_EQ(world.event_lines(), std::vector<std::string>{});
    ASSERT_TRUE(world.serve());
    const std::string online =
        "online good Online through PoP " + std::to_string(world.pop_id(*world.active_pop()));
    EXPECT_EQ(world.event_lines(), std::vector<std::string>{online});
    EXPECT_EQ(world.runtime().status(world.now()).state, "serving");
}

// With automatic selection off there is nothing to choose between, so the first state is
// connecting.
TEST(AgentState, FixedPopsConnectWithoutSelecting) {
    RuntimeWorld world(WorldOptions{.automatic = false});
    EXPECT_EQ(world.runtime().state(), AgentState::connecting);
    ASSERT_TRUE(world.serve());
}

TEST(AgentState, LosingEveryLinkWarnsThenIsolatesAfterItsTime) {
    RuntimeWorld world;
    ASSERT_TRUE(world.serve());
    // Events so far are counted before the PoPs go silent, so the online event of the start stays
    // out of the comparison below.
    const std::size_t before = world.event_lines().size();
    for (std::size_t i = 0; i < 2; ++i) world.pop(i).silent = true;
    ASSERT_TRUE(world.run_until([&] { return world.runtime().state() == AgentState::connecting; }, 60000));
    const u64 lost_at = world.now();
    ASSERT_TRUE(world.run_until([&] { return world.runtime().state() == AgentState::isolated; }, 60000));
    // The moment of the loss is the first step at which the test sees connecting, which can be
    // slightly after the change itself. The 100 ms allow for that.
    EXPECT_GE(world.now() - lost_at, k_isolated_after_ms - 100);
    EXPECT_EQ(world.runtime().status(world.now()).state, "isolated");

    // Each link lost says so; the state changes say it once each.
    std::vector<std::string> offline;
    for (const std::string& line : events_since(world, before))
        if (line.starts_with("offline")) offline.push_back(line);
    EXPECT_EQ(offline, (std::vector<std::string>{"offline warning Connection lost; reconnecting",
                                                 "offline problem Cannot reach any location"}));
}

TEST(AgentState, EveryPopRefusingTheKeyIsUnclaimedAndTellsOnlyAClaimedAgent) {
    for (const bool claimed : {true, false}) {
        RuntimeWorld world(WorldOptions{.claimed = claimed});
        // The answers are set before time runs, so the first handshake is already refused. Both
        // PoPs have to refuse: the agent counts as unclaimed only when no PoP accepts its key.
        for (std::size_t i = 0; i < 2; ++i)
            world.pop(i).peer->set_handshake_answer(
                edgesim::HandshakeAnswer::refuse(link::Refusal::from_status(1)));
        ASSERT_TRUE(world.run_until([&] { return world.runtime().state() == AgentState::unclaimed; }, 20000))
            << claimed;
        // The state becomes unclaimed in both runs; only the event depends on the claim.
        const std::vector<std::string> expected =
            claimed ? std::vector<std::string>{"not_known_yet warning Our network does not know this PC yet"}
                    : std::vector<std::string>{};
        EXPECT_EQ(world.event_lines(), expected) << claimed;
    }
}

TEST(AgentState, ASuspendedAccountIsPaused) {
    RuntimeWorld world;
    // Refusal status 2 leads to suspended, where status 1 in the test above leads to unclaimed.
    // The handshake fails in both, so the status alone decides what the user is told.
    for (std::size_t i = 0; i < 2; ++i)
        world.pop(i).peer->set_handshake_answer(
            edgesim::HandshakeAnswer::refuse(link::Refusal::from_status(2)));
    ASSERT_TRUE(world.run_until([&] { return world.runtime().state() == AgentState::suspended; }, 20000));
    EXPECT_EQ(world.event_lines(), std::vector<std::string>{"paused problem The account is paused"});
}

TEST(Failover, SilencingTheActivePopSwitchesLocationWithItsGap) {
    RuntimeWorld world(WorldOptions{.pops = 3});
    ASSERT_TRUE(world.serve());
    world.run_for(2000);
    // The index is kept because active_pop() names another PoP after the switch, and the expected
    // events need both names.
    const std::size_t old_pop = *world.active_pop();
    const std::size_t before = world.event_lines().size();
    world.pop(old_pop).silent = true;
    ASSERT_TRUE(world.run_until(
        [&] {
            // The order of the conditions matters: there may be no active PoP during the switch,
            // and the first test keeps the second from reading an empty optional. The last one
            // waits until the failover has been recorded.
            return world.active_pop() && *world.active_pop() != old_pop && world.runtime().last_failover();
        },
        60000));
    const LastFailover failover = *world.runtime().last_failover();
    EXPECT_EQ(failover.from_pop, world.pop_id(old_pop));
    EXPECT_EQ(failover.to_pop, world.pop_id(*world.active_pop()));
    EXPECT_GT(failover.gap_ms, 0u);
    const std::string old_name = "PoP " + std::to_string(world.pop_id(old_pop));
    EXPECT_EQ(events_since(world, before),
              (std::vector<std::string>{"location_lost warning Lost the link to " + old_name,
                                        "switched_location warning Switched from " + old_name + " to PoP " +
                                            std::to_string(world.pop_id(*world.active_pop()))}));
    // The new active PoP hears the agent report at once.
    ASSERT_TRUE(world.runtime().link_manager().last_tlv_sent());
    // Equal times mean that the report left in the same tick as the switch and did not wait for
    // its next regular turn. The 100 ms that follow let it reach the PoP.
    EXPECT_EQ(*world.runtime().link_manager().last_tlv_sent(), failover.at);
    world.run_for(100);
    EXPECT_GE(world.pop(*world.active_pop()).peer->latest_session()->tlv_lists, 1u);

    // Status is asked for 2500 ms after the failover, and the age is given in whole seconds
    // rounded down, so it reads 2.
    const documents::Status status = world.runtime().status(failover.at + 2500);
    ASSERT_TRUE(status.last_failover);
    EXPECT_EQ(status.last_failover->ago_s, 2u);
    EXPECT_EQ(status.last_failover->gap_ms, failover.gap_ms);
}

TEST(Deadline, StackTermByTheDataPathsSchedule) {
    struct Case {
        const char* what;
        PollSchedule schedule;
        std::optional<u64> term;
    };
    // The schedule counts in microseconds and the deadline in milliseconds, rounded down: from
    // 1000, a timer in 2500 gives 1002, so the loop wakes a little early rather than late. A wait
    // of 0 normally means now. The exception is a pending connect with no bytes moved and no wish
    // to poll again: it gives 1010, because polling at once would only spin until the peer
    // answers.
    const Case cases[] = {
        {"no timer", {}, std::nullopt},
        {"a timer in 2.5 ms", {2500, false, false, false}, 1002},
        {"a timer in 1 ms", {1000, false, false, true}, 1001},
        {"now, poll again", {500, true, false, true}, 1000},
        {"now, bytes moved", {0, false, true, true}, 1000},
        {"now, only a connect pending", {0, false, false, true}, 1010},
        {"now, nothing pending", {0, false, false, false}, 1000},
    };
    for (const Case& c : cases) EXPECT_EQ(stack_deadline(1000, c.schedule), c.term) << c.what;
}

TEST(Deadline, NeverPastASecondNorBeforeNowNorPastALinkTimer) {
    RuntimeWorld world;
    // 4000 steps of 5 ms cover 20 virtual seconds, from the first tick through connecting into
    // serving. The bounds are checked at every step, and the first violation ends the test.
    for (int step = 0; step < 4000; ++step) {
        const u64 now = world.now();
        const u64 deadline = world.runtime().deadline(now);
        ASSERT_GE(deadline, now);
        ASSERT_LE(deadline, now + k_idle_wakeup_ms);
        for (const link::Link& link : world.runtime().link_manager().links())
            ASSERT_LE(deadline, std::max(now, link::link_next_wakeup(link, now)));
        world.run_for(5);
    }
    // This shows that the bounds were also tested with live links and not just during a start that
    // got nowhere.
    EXPECT_EQ(world.runtime().state(), AgentState::serving);
}

TEST(Deadline, WithNothingToDoTheLoopWakesOnceASecond) {
    RuntimeWorld world(WorldOptions{.pops = 0});
    // The first five seconds let the work of the start pass, so that only the idle wakeups are
    // counted.
    world.run_for(5000);
    const u64 ticks = world.runtime().ticks();
    // Time moves only by the deadlines the runtime gives. Ten seconds with ten wakeups means that
    // each wait was the full idle second, and the tick count shows one tick for each.
    EXPECT_EQ(world.run_as_woken(10000), 10u);
    EXPECT_EQ(world.runtime().ticks(), ticks + 10);
}

TEST(CommandBatch, ABurstOf1000IsServed257AtATimeWithATickBetween) {
    RuntimeWorld world;
    auto [commands, inbox] = async::make_channel<RuntimeCommand>(k_command_channel_capacity);
    // All 1000 commands are queued before the first is served. The channel must have room for
    // them, since try_send does not wait.
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(commands.try_send(MeasureDatagram{{1, 2, 3}, {}}));
    std::vector<std::size_t> batches;
    while (std::optional<RuntimeCommand> first = inbox.try_recv()) {
        const u64 ticks = world.runtime().ticks();
        // The batch size includes the command already taken from the channel, so a full batch is
        // that one plus 256 more. Three full batches serve 771, and the last stops at 229 because
        // the channel is empty.
        batches.push_back(world.runtime().handle_command_batch(std::move(*first), inbox));
        // The tick between batches keeps a long burst from holding up timers and links until the
        // whole queue is served.
        world.runtime().after_wakeup(world.now());
        EXPECT_EQ(world.runtime().ticks(), ticks + 1);
    }
    EXPECT_EQ(batches, (std::vector<std::size_t>{257, 257, 257, 229}));
}

}  // namespace
}  // namespace veskaloom::runtime
