/*
 * Checks a watch, which keeps the newest value and whether the receiver has seen it. The sender
 * stores values, and the receiver waits for a change and takes what is there. The wait gives false
 * once the sender is gone and nothing unseen is left, so a test that reads to the end must first
 * let the sender go.
 */
#include "base/async/watch.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "base/async/loop.hpp"
#include "base/async/task.hpp"
#include "testkit/run_task.hpp"

namespace veskaloom::async {
namespace {

using test::run;

// What a reader that writes every version it sees would write, until the sender goes.
Task<std::vector<std::string>> read_all(WatchReceiver<std::string>& receiver) {
    std::vector<std::string> seen;
    while (co_await receiver.changed()) seen.push_back(receiver.take());
    co_return seen;
}

TEST(Watch, OnlyChangesWakeAndTheNewestValueWins) {
    Loop loop;
    auto [sender, receiver] = make_watch<std::string>("off");
    EXPECT_FALSE(sender.send_if_changed("off")) << "an equal value is no change";
    EXPECT_TRUE(sender.send_if_changed("waiting"));
    EXPECT_TRUE(sender.send_if_changed("on"));
    { WatchSender<std::string> gone = std::move(sender); }
    // The first value counts as unseen; of the two changes only the newest is left.
    EXPECT_EQ(run(loop, read_all(receiver)), (std::vector<std::string>{"on"}));
}

TEST(Watch, SendReplaceAlwaysWakesAndGivesTheOldValue) {
    Loop loop;
    auto [sender, receiver] = make_watch<std::string>("on");
    // Marks the first value as seen, so the wake checked below can come only from the replace.
    EXPECT_EQ(receiver.take(), "on");
    EXPECT_EQ(sender.send_replace("on"), "on");
    EXPECT_TRUE(run(loop, receiver.changed())) << "an equal value stored by replace still wakes";
    EXPECT_EQ(receiver.take(), "on");
}

TEST(Watch, AReaderWaitingOnItsLoopWakesForAnotherThreadsStore) {
    Loop loop;
    auto [sender, receiver] = make_watch<std::string>("off");
    (void)receiver.take();
    std::thread owner([&sender] {
        sender.send_if_changed("on");
        // Destroying the sender is what ends the reader's loop. The change stored just before is
        // still delivered, even if the reader looks only after the sender has gone.
        WatchSender<std::string> gone = std::move(sender);
    });
    const std::vector<std::string> seen = run(loop, read_all(receiver));
    owner.join();
    EXPECT_EQ(seen, (std::vector<std::string>{"on"}));
}

}  // namespace
}  // namespace veskaloom::async
