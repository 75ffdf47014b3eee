/*
 * Spawns tasks on a Loop and checks how they end: with a value, an exception, an abort, a dropped
 * guard or the loop's destruction. One table of waits drives both the abort test and a loop
 * destruction test. Many of the tasks keep a guard in their frame that bumps a counter in the
 * test, so a frame that leaks shows as a wrong count. The usual order is to spawn, run the loop
 * for one yield so that the tasks reach their wait, act on them, then join or count.
 */
#include "base/async/task.hpp"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/async/channel.hpp"
#include "base/async/loop.hpp"
#include "base/async/notify.hpp"
#include "base/async/oneshot.hpp"
#include "base/async/semaphore.hpp"
#include "base/async/time.hpp"
#include "testkit/log_capture.hpp"
#include "testkit/run_task.hpp"

namespace veskaloom::async {
namespace {

using namespace std::chrono_literals;
using test::run;

// Things a task can wait on for ever.
struct Waits {
    // Fills the only slot. Nothing receives from this channel, so a later send has to wait.
    Waits() { EXPECT_TRUE(full.first.try_send(0)); }

    std::pair<Sender<int>, Receiver<int>> empty = make_channel<int>(1);
    std::pair<Sender<int>, Receiver<int>> full = make_channel<int>(1);
    Notify never;
    Semaphore no_permits{0};
    // The sender stays alive in this pair. Were it destroyed, the receive would end with nothing
    // instead of waiting.
    std::pair<OneShotSender<int>, OneShotReceiver<int>> no_reply = make_oneshot<int>();
};

struct WaitCase {
    const char* name;
    // A plain function pointer, so the lambdas in the table can capture nothing. What they wait on
    // comes in by reference and must outlive their frames.
    Task<void> (*wait)(Waits&);
};

const WaitCase wait_cases[] = {
    {"recv", [](Waits& waits) -> Task<void> { co_await waits.empty.second.recv(); }},
    {"send", [](Waits& waits) -> Task<void> { (void)co_await waits.full.first.send(1); }},
    {"notify", [](Waits& waits) -> Task<void> { co_await waits.never.wait(); }},
    {"semaphore", [](Waits& waits) -> Task<void> { co_await waits.no_permits.acquire(); }},
    {"oneshot", [](Waits& waits) -> Task<void> { co_await waits.no_reply.second.recv(); }},
    {"join",
     [](Waits& waits) -> Task<void> {
         // The handle lives in this frame. Aborting the joiner drops it without aborting the inner
         // task, which goes on waiting until the loop is destroyed.
         JoinHandle<void> other = spawn(co_await boost::asio::this_coro::executor, waits.never.wait());
         co_await other.join();
     }},
    {"timer",
     [](Waits&) -> Task<void> {
         boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 1h);
         co_await timer.async_wait(boost::asio::use_awaitable);
     }},
    {"with_deadline",
     [](Waits& waits) -> Task<void> {
         (void)co_await with_deadline(std::chrono::steady_clock::now() + 1h, waits.never.wait());
     }},
};

// Counts the tasks whose frames have been destroyed.
struct Unwound {
    int& count;
    ~Unwound() { ++count; }
};

// The guard counts however the frame ends. The failure line is reached only if the wait returns
// normally, since an abort or the loop's destruction unwinds the frame before it.
Task<void> wait_for_ever(const WaitCase& wait, Waits& waits, int& unwound) {
    Unwound guard{unwound};
    co_await wait.wait(waits);
    ADD_FAILURE() << wait.name << " ended";
}

class AbortedWait : public testing::TestWithParam<WaitCase> {};

TEST_P(AbortedWait, EndsTheWaitAndTheTask) {
    // Declared before the loop so that it is destroyed after it: a frame still suspended when the
    // loop goes refers to these objects.
    Waits waits;
    int unwound = 0;
    Loop loop;
    JoinHandle<void> task = spawn(loop.executor(), wait_for_ever(GetParam(), waits, unwound));
    // Gives the spawned task its turn, so the abort below meets it in its wait and not before its
    // start.
    run(loop, yield_once());
    ASSERT_FALSE(task.is_finished());

    task.abort();
    Outcome<void, JoinError> end = run(loop, task.join());
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error(), JoinError::aborted);
    EXPECT_EQ(unwound, 1);
    EXPECT_TRUE(task.is_finished());
}

INSTANTIATE_TEST_SUITE_P(EveryWait, AbortedWait, testing::ValuesIn(wait_cases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(Task, JoinGivesTheValue) {
    Loop loop;
    // The closure is a temporary that is gone when this statement ends, while the coroutine runs
    // later. It must capture nothing, because captures live in the closure and not in the
    // coroutine frame.
    JoinHandle<int> task = spawn(loop.executor(), []() -> Task<int> { co_return 42; }());
    Outcome<int, JoinError> end = run(loop, task.join());
    ASSERT_TRUE(end);
    EXPECT_EQ(*end, 42);
    EXPECT_TRUE(task.is_finished());
}

TEST(Task, AnAbortedReceiveTakesNothing) {
    Loop loop;
    auto [sender, receiver] = make_channel<int>(4);
    JoinHandle<std::optional<int>> task = spawn(loop.executor(), receiver.recv());
    run(loop, yield_once());
    task.abort();
    // Sent after the abort but before the loop runs again, when a receive that is still winding
    // down could take the value. It has to stay in the channel for try_recv.
    ASSERT_TRUE(sender.try_send(5));
    EXPECT_EQ(run(loop, task.join()).error(), JoinError::aborted);
    EXPECT_EQ(receiver.try_recv(), 5);
}

// Expects a semaphore with one permit, so that both spawned acquires have to queue. Were the
// permit lost with the aborted waiter, the join of the second would never end.
Task<bool> abort_the_first_of_two_waiting_for_a_permit(Executor executor, Semaphore lock) {
    std::optional<Permit> held = co_await lock.acquire();
    JoinHandle<Permit> first = spawn(executor, lock.acquire());
    JoinHandle<Permit> second = spawn(executor, lock.acquire());
    co_await yield_once();
    held.reset();   // the permit goes to the first waiter...
    first.abort();  // ...which is aborted before it could take it
    const bool first_aborted = !(co_await first.join());
    co_return first_aborted && (co_await second.join()).has_value();
}

TEST(Task, AnAbortedWaiterPassesItsPermitOn) {
    Loop loop;
    EXPECT_TRUE(run(loop, abort_the_first_of_two_waiting_for_a_permit(loop.executor(), Semaphore(1))));
}

// Expects a full channel with one slot holding 0, so both sends wait. Taking the 0 makes room, the
// aborted first send must not use it, and the second does: the result is {2}, without the 1.
Task<std::vector<int>> abort_the_first_of_two_waiting_for_room(Executor executor, Sender<int> sender,
                                                               Receiver<int>& receiver) {
    JoinHandle<SendResult<int>> first = spawn(executor, sender.send(1));
    JoinHandle<SendResult<int>> second = spawn(executor, sender.send(2));
    co_await yield_once();
    (void)receiver.try_recv();  // room goes to the first sender...
    first.abort();              // ...which is aborted before it could use it
    (void)co_await second.join();
    std::vector<int> queued;
    while (std::optional<int> value = receiver.try_recv()) queued.push_back(*value);
    co_return queued;
}

TEST(Task, AnAbortedSenderPassesItsRoomOn) {
    Loop loop;
    auto [sender, receiver] = make_channel<int>(1);
    ASSERT_TRUE(sender.try_send(0));
    EXPECT_EQ(run(loop, abort_the_first_of_two_waiting_for_room(loop.executor(), sender, receiver)),
              (std::vector<int>{2}));
}

TEST(Task, AFailingTaskIsLoggedAndJoinsAsFailed) {
    // Empties what was logged earlier, so that the take at the end holds this task's line alone.
    test::LogCapture::instance().take();
    Loop loop;
    // The co_return is never reached but makes the lambda a coroutine, so the exception is thrown
    // inside the task and not at the spawn call.
    JoinHandle<int> task = spawn(loop.executor(), []() -> Task<int> {
        throw std::runtime_error("broken");
        co_return 1;
    }());
    EXPECT_EQ(run(loop, task.join()).error(), JoinError::failed);
    EXPECT_EQ(test::LogCapture::instance().take(),
              std::vector<std::string>{"ERROR veskaloom_agent::async: unexpected failure"});
}

// The guard counts either ending, while ran_on is set only when the notify ended the wait.
// Together they tell a finished task from an aborted one.
Task<void> wait_then_note(Notify go, bool& ran_on, int& unwound) {
    Unwound guard{unwound};
    co_await go.wait();
    ran_on = true;
}

TEST(Task, ADroppedHandleLeavesItsTaskRunningAndAbortOnDropDoesNot) {
    Loop loop;
    Notify go;
    int unwound = 0;
    bool ran_on = false;
    { JoinHandle<void> dropped = spawn(loop.executor(), wait_then_note(go, ran_on, unwound)); }
    { AbortOnDrop owned(spawn(loop.executor(), wait_then_note(go, ran_on, unwound)).abort_handle()); }
    run(loop, yield_once());
    EXPECT_EQ(unwound, 1) << "the one under AbortOnDrop ended";
    go.notify();
    run(loop, yield_once());
    EXPECT_TRUE(ran_on);
    EXPECT_EQ(unwound, 2);
}

TEST(Task, AnAbortOnDropMovedAwayAbortsOnlyFromItsNewPlace) {
    Loop loop;
    Notify go;
    int unwound = 0;
    bool ran_on = false;
    std::optional<AbortOnDrop> moved_to;
    {
        AbortOnDrop first(spawn(loop.executor(), wait_then_note(go, ran_on, unwound)).abort_handle());
        // From here the source is destroyed at the closing brace while the task must go on
        // waiting. A count of 1 after the next yield would mean that it still held the abort.
        moved_to.emplace(std::move(first));
    }
    run(loop, yield_once());
    EXPECT_EQ(unwound, 0) << "the moved-from one aborted nothing";
    moved_to.reset();
    run(loop, yield_once());
    EXPECT_EQ(unwound, 1);
    EXPECT_FALSE(ran_on);
}

Task<void> note_start_then_wait(bool& started) {
    started = true;
    co_await Notify().wait();
}

// No co_await stands between the spawn and the read of the flag, so true means that spawn itself
// ran the body up to its wait. The guard ends that task when this frame goes.
Task<bool> spawn_and_look(Executor executor) {
    bool started = false;
    AbortOnDrop running(spawn(executor, note_start_then_wait(started)).abort_handle());
    co_return started;
}

TEST(Task, SpawnedOnItsLoopATaskRunsUpToItsFirstWait) {
    Loop loop;
    EXPECT_TRUE(run(loop, spawn_and_look(loop.executor())));
}

// Owns a receiver and a reply it never sends.
Task<void> hold_until_destroyed(Receiver<int> inbox, OneShotSender<int>, Waits& waits, int& unwound) {
    Unwound guard{unwound};
    (void)co_await inbox.recv();
    // By now one value has been taken. The frame waits with the receiver and the reply still in
    // it, so both go only when the loop destroys the frame.
    co_await waits.never.wait();
}

TEST(Loop, DestroyingItWithLiveTasksDestroysThemCleanly) {
    Waits waits;
    int unwound = 0;
    auto [to_loop, inbox] = make_channel<int>(4);
    auto [reply, answer] = make_oneshot<int>();
    // A foreign thread keeps the loop's inbox full until its receiver goes with the loop.
    std::thread producer([sender = to_loop] {
        // A failed send is the only way out, and it comes once the receiver is destroyed. The join
        // further down would hang if the receiver outlived the loop.
        while (sender.blocking_send(1)) {
        }
    });
    { Sender<int> gone = std::move(to_loop); }

    auto loop = std::make_unique<Loop>();
    for (const WaitCase& wait : wait_cases) spawn(loop->executor(), wait_for_ever(wait, waits, unwound));
    spawn(loop->executor(), hold_until_destroyed(std::move(inbox), std::move(reply), waits, unwound));
    run(*loop, yield_once());
    loop.reset();

    // One for each of the 8 rows in the table and one for the task that owns the inbox, 9 in all.
    EXPECT_EQ(unwound, static_cast<int>(std::size(wait_cases)) + 1);
    producer.join();
    Loop other;
    EXPECT_EQ(run(other, answer.recv()), std::nullopt) << "a reply owed by a destroyed task reads gone";
}

Task<void> wait_on_for_ever(Notify wake) {
    for (;;) co_await wake.wait();
}

TEST(Loop, DestroyingItWhileOtherThreadsWakeItsTasksIsClean) {
    constexpr int tasks = 2000;
    for (int round = 0; round < 5; ++round) {
        std::vector<Notify> wakes(tasks);
        auto loop = std::make_unique<Loop>();
        for (const Notify& wake : wakes) spawn(loop->executor(), wait_on_for_ever(wake));
        run(*loop, yield_once());
        // Notifies from the last task to the first while the loop is being destroyed, so a wake-up
        // can meet a task on either side of its end. It uses the vector by reference and must be
        // joined before the round ends.
        std::thread waker([&wakes] {
            for (auto wake = wakes.rbegin(); wake != wakes.rend(); ++wake) wake->notify();
        });
        loop.reset();
        waker.join();
    }
}

}  // namespace
}  // namespace veskaloom::async
