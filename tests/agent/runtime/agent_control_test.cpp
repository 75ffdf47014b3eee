// AgentControl on a real loop: its replies, its gone values, and the snapshot's time limit.

#include "agent/runtime/agent_control.hpp"

#include <gtest/gtest.h>

#include "base/async/loop.hpp"
#include "testkit/run_task.hpp"

namespace veskaloom::runtime {
namespace {

// How many of the five operations gave their gone value.
async::Task<int> gone_values(const AgentControl& control) {
    // Each operation adds 1 when it gives its gone value. Four of them return something that tests
    // false; choose_locations has a result of its own for it, so it is compared instead.
    int gone = 0;
    gone += !(co_await control.snapshot());
    config::LocalTarget target{"localhost", 25565};
    gone += !(co_await control.set_local_target(7, std::move(target)));
    const config::ProxySetting v2 = config::ProxySetting::tcp(config::ProxyProtocol::v2);
    gone += !(co_await control.set_proxy_protocol(7, v2));
    gone += !(co_await control.server_players(7, 10));
    const PickedLocations automatic{PickedLocations::Kind::automatic, 0, 0};
    gone += co_await control.choose_locations(automatic) == ChooseResult::gone;
    co_return gone;
}

// Whether a snapshot came, and then whether it says the agent is claimed.
async::Task<std::pair<bool, bool>> snapshot_claimed(const AgentControl& control) {
    const std::optional<RuntimeSnapshot> snapshot = co_await control.snapshot();
    // The second value is read only if a snapshot came, so a missing one gives false for both.
    co_return std::pair(snapshot.has_value(), snapshot && snapshot->claimed);
}

// Drops every command it gets, replies unsent.
async::Task<void> drop_commands(async::Receiver<RuntimeCommand> inbox) {
    for (;;) {
        // An empty result means the channel has closed, which ends the task. Otherwise the command
        // is destroyed at the end of each pass, and its unsent reply with it.
        std::optional<RuntimeCommand> command = co_await inbox.recv();
        if (!command) co_return;
    }
}

// Answers snapshots as the runtime does.
async::Task<void> answer_snapshots(async::Receiver<RuntimeCommand> inbox) {
    for (;;) {
        std::optional<RuntimeCommand> command = co_await inbox.recv();
        if (!command) co_return;
        if (auto* asked = std::get_if<Snapshot>(&command->value)) {
            RuntimeSnapshot snapshot;
            snapshot.claimed = true;
            (void)asked->reply.send(std::move(snapshot));
        }
    }
}

TEST(AgentControl, AfterTheRuntimeEndedEveryOperationGivesItsGoneValue) {
    async::Loop loop;
    auto [commands, inbox] = async::make_channel<RuntimeCommand>(k_command_channel_capacity);
    { auto gone = std::move(inbox); }
    // The block above has already destroyed the receiver, so no command can reach a runtime.
    const AgentControl control(commands);
    EXPECT_EQ(veskaloom::test::run(loop, gone_values(control)), 5);
}

TEST(AgentControl, ADroppedReplyGivesTheGoneValue) {
    async::Loop loop;
    auto [commands, inbox] = async::make_channel<RuntimeCommand>(k_command_channel_capacity);
    // The guard must live until the run is over, since dropping it aborts the task that takes the
    // commands.
    async::AbortOnDrop runtime(async::spawn(loop.executor(), drop_commands(std::move(inbox))).abort_handle());
    const AgentControl control(commands);
    EXPECT_EQ(veskaloom::test::run(loop, gone_values(control)), 5);
}

TEST(AgentControl, ASnapshotNotAnsweredInTimeIsNone) {
    async::Loop loop;
    // The receiver stays alive and unread here, unlike in the tests above, so neither a closed
    // channel nor a dropped reply can end the wait: only the time limit can.
    auto [commands, inbox] = async::make_channel<RuntimeCommand>(k_command_channel_capacity);
    const auto started = std::chrono::steady_clock::now();
    // A 50 ms limit replaces the default of 3000 ms to keep the test short; the default itself is
    // checked at the end.
    const AgentControl control(commands, std::chrono::milliseconds(50));
    EXPECT_EQ(veskaloom::test::run(loop, snapshot_claimed(control)), std::pair(false, false));
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(50));
    EXPECT_TRUE(inbox.try_recv()) << "the command was taken by the channel; its reply was never sent";
    EXPECT_EQ(k_snapshot_limit, std::chrono::milliseconds(3000));
}

TEST(AgentControl, AnAnsweredSnapshotArrives) {
    async::Loop loop;
    auto [commands, inbox] = async::make_channel<RuntimeCommand>(k_command_channel_capacity);
    // The task owns the receiver and answers on the same loop that runs the question, so both make
    // progress while run drives it.
    async::AbortOnDrop runtime(
        async::spawn(loop.executor(), answer_snapshots(std::move(inbox))).abort_handle());
    const AgentControl control(commands);
    EXPECT_EQ(veskaloom::test::run(loop, snapshot_claimed(control)), std::pair(true, true));
}

}  // namespace
}  // namespace veskaloom::runtime
