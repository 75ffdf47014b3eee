// Notify, locks, the fair select, time and signals.

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "base/async/channel.hpp"
#include "base/async/loop.hpp"
#include "base/async/notify.hpp"
#include "base/async/select.hpp"
#include "base/async/semaphore.hpp"
#include "base/async/signals.hpp"
#include "base/async/time.hpp"
#include "testkit/run_task.hpp"

namespace veskaloom::async {
namespace {

using namespace std::chrono_literals;
using test::run;

// A notify without a waiter is stored as a flag and not as a count: two notifies, one wait, none
// left. The stored one also lets the wait return, where run would otherwise hang.
TEST(Notify, KeepsOneNotifyForTheNextWait) {
    Loop loop;
    Notify wake;
    wake.notify();
    wake.notify();
    run(loop, wake.wait());
    EXPECT_FALSE(wake.try_take()) << "two notifies before a wait are one";
    wake.notify();
    EXPECT_TRUE(wake.try_take());
}

// Watching passes the notify on without diverting it, so a single notify leaves a wake-up to take
// on both objects.
TEST(Notify, AWatcherHearsEveryNotify) {
    Notify source;
    Notify wake;
    source.watch(wake);
    source.notify();
    EXPECT_TRUE(wake.try_take());
    EXPECT_TRUE(source.try_take());
}

// Ping-pong with a foreign thread: every notify from there wakes the waiting task, none is lost.
Task<int> count_wakes(Notify ping, Notify pong, int rounds) {
    int woken = 0;
    for (int i = 0; i < rounds; ++i) {
        co_await ping.wait();
        ++woken;
        // Answers only after counting, and the foreign thread holds its next ping until it has
        // this answer. Without that lockstep several pings could merge into one and the count
        // would fall short.
        pong.notify();
    }
    co_return woken;
}

TEST(Notify, WakesATaskFromAForeignThreadEveryTime) {
    constexpr int rounds = 2000;
    Loop loop;
    Notify ping;
    Notify pong;
    std::thread foreign([&] {
        for (int i = 0; i < rounds; ++i) {
            ping.notify();
            while (!pong.try_take()) std::this_thread::yield();
        }
    });
    // A lost wake-up would show as a hang rather than a smaller number, since each side then waits
    // for the other.
    EXPECT_EQ(run(loop, count_wakes(ping, pong, rounds)), rounds);
    foreign.join();
}

Task<void> take_turn(AsyncLock lock, int turn, std::vector<int>& order) {
    // The permit stays in the frame until the task ends, so the lock is passed on only after the
    // yield below.
    Permit held = co_await lock.lock();
    order.push_back(turn);
    co_await yield_once();  // holds the lock while others queue up
}

TEST(AsyncLock, IsTakenInArrivalOrder) {
    Loop loop;
    AsyncLock lock;
    std::vector<int> order;
    std::vector<JoinHandle<void>> turns;
    for (int turn = 0; turn < 5; ++turn)
        turns.push_back(spawn(loop.executor(), take_turn(lock, turn, order)));
    run(loop, yield_once());
    EXPECT_FALSE(lock.try_lock()) << "held, and others wait";
    for (JoinHandle<void>& turn : turns) EXPECT_TRUE(run(loop, turn.join()));
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_TRUE(lock.try_lock());
}

TEST(Semaphore, CountsPermitsAndTakesThemBackFromAnyThread) {
    Semaphore slots(2);
    std::optional<Permit> first = slots.try_acquire();
    std::optional<Permit> second = slots.try_acquire();
    ASSERT_TRUE(first && second);
    EXPECT_FALSE(slots.try_acquire());
    // The closure is moved into the new thread and destroyed there, which gives the permit back
    // from that thread. The other permit is still held by second, so 2 - 1 = 1 is available.
    std::thread([permit = std::move(*first)] {}).join();
    EXPECT_EQ(slots.available(), 1u);
}

// Sources for the fair select: channels that are all ready at once.
struct Sources {
    static constexpr std::size_t count = 4;
    std::vector<std::pair<Sender<int>, Receiver<int>>> channels;
    Notify wake;

    explicit Sources(int values_each) {
        for (std::size_t c = 0; c < count; ++c) {
            channels.push_back(make_channel<int>(static_cast<std::size_t>(values_each)));
            // Each channel reports to the same Notify, so the select can sleep on one object for
            // all its branches.
            channels.back().second.watch(wake);
            // Fills the channel to its capacity with 0, 1, 2 and so on, which lets a reader check
            // both the count and the order.
            for (int v = 0; v < values_each; ++v) EXPECT_TRUE(channels.back().first.try_send(v));
        }
    }
};

// Takes one value per round from the channel the select picks: what each channel gave, in order,
// and how often each was served.
struct Served {
    std::array<std::vector<int>, Sources::count> values;
};

Task<Served> select_rounds(Sources& sources, int rounds, std::uint64_t seed) {
    FairSelect select(Sources::count, seed);
    Served served;
    for (int round = 0; round < rounds; ++round) {
        std::optional<int> value;
        // The callback tests a branch and takes its value in one step, so the value has to be kept
        // outside it. The wait returns the branch for which the callback gave true, which is why
        // value is set afterwards.
        const std::size_t branch = co_await select.wait(sources.wake, [&](std::size_t b) {
            return (value = sources.channels[b].second.try_recv()).has_value();
        });
        served.values[branch].push_back(*value);
    }
    co_return served;
}

TEST(FairSelect, ServesEachReadySourceFirstAboutEquallyOftenAndLosesNothing) {
    constexpr int values_each = 2000;
    Loop loop;
    Sources sources(values_each);
    // No channel can run dry during these rounds: each holds 2000 values, and only 2000 are taken
    // in all. The counts therefore depend on the select's choice alone.
    const Served first_half = run(loop, select_rounds(sources, values_each, 7));
    for (const std::vector<int>& values : first_half.values) {
        // 2000 rounds over 4 ready sources: 500 each, binomial deviation about 19.
        EXPECT_NEAR(static_cast<double>(values.size()), values_each / 4.0, 100.0);
    }
    // Takes the other 6000 of the 8000 values. Channels now run dry at different times, so the
    // counts no longer measure fairness, and only completeness and order are checked, with both
    // parts of each channel joined to read 0 to 1999.
    const Served rest = run(loop, select_rounds(sources, values_each * 3, 8));
    for (std::size_t c = 0; c < Sources::count; ++c) {
        std::vector<int> all = first_half.values[c];
        all.insert(all.end(), rest.values[c].begin(), rest.values[c].end());
        ASSERT_EQ(all.size(), std::size_t{values_each}) << "channel " << c;
        for (int v = 0; v < values_each; ++v) ASSERT_EQ(all[static_cast<std::size_t>(v)], v);
    }
}

// An owner's loop: three foreign producers and a deadline, until every producer has finished.
Task<std::vector<int>> serve_producers(Sources& sources, DeadlineTimer& deadline, int& deadlines) {
    // One branch more than there are channels: the index Sources::count stands for the deadline.
    FairSelect select(Sources::count + 1, 1);
    std::vector<int> received(Sources::count, 0);
    std::size_t open = Sources::count;
    std::vector<bool> closed(Sources::count, false);
    while (open > 0) {
        // Armed anew in each round, so a steady flow of values keeps pushing the deadline back and
        // it fires when the channels fall quiet.
        deadline.arm_at(std::chrono::steady_clock::now() + 5ms);
        const std::size_t branch = co_await select.wait(sources.wake, [&](std::size_t b) {
            if (b == Sources::count) return deadline.try_take();
            Receiver<int>& channel = sources.channels[b].second;
            // Tried before the check for a close, so values left behind by a finished sender are
            // still counted.
            if (std::optional<int> value = channel.try_recv()) {
                ++received[b];
                return true;
            }
            // Makes the end of a channel an event that is reported once. Without the flag a closed
            // channel would stay ready, and open would be lowered again for the same one.
            if (closed[b] || !channel.is_closed()) return false;
            closed[b] = true;
            --open;
            return true;
        });
        if (branch == Sources::count) ++deadlines;
    }
    co_return received;
}

TEST(FairSelect, AnOwnerLoopGetsEverythingFromForeignProducers) {
    constexpr int each = 5000;
    Loop loop;
    // Each channel has room for one value and starts with a 0 in it, so the producers block until
    // the owner takes. That value and the 4999 sent by the thread make the 5000 expected.
    Sources sources(1);
    DeadlineTimer deadline(loop.executor(), sources.wake);
    std::vector<std::thread> producers;
    for (auto& [sender, receiver] : sources.channels) {
        // The thread owns the sender, so the channel closes when the thread's closure is
        // destroyed. That is how the owner's loop learns to stop.
        producers.emplace_back([sender = std::move(sender)] {
            for (int i = 1; i < each; ++i) ASSERT_TRUE(sender.blocking_send(i));
            std::this_thread::sleep_for(20ms);  // lets the deadline fire too
        });
    }
    int deadlines = 0;
    const std::vector<int> received = run(loop, serve_producers(sources, deadline, deadlines));
    for (std::thread& producer : producers) producer.join();
    EXPECT_EQ(received, std::vector<int>(Sources::count, each));
    EXPECT_GT(deadlines, 0);
}

TEST(DeadlineTimer, FiresOnceAtItsDeadlineAndARearmReplacesIt) {
    Loop loop;
    Notify wake;
    DeadlineTimer deadline(loop.executor(), wake);
    EXPECT_FALSE(deadline.try_take()) << "not armed";
    deadline.arm_at(std::chrono::steady_clock::now() + 1h);
    // Replaces the hour set just before. Were that still in force, the run below would wait for
    // it.
    deadline.arm_at(std::chrono::steady_clock::now() + 10ms);
    const auto start = std::chrono::steady_clock::now();
    run(loop, wake.wait());
    // The start is read after the deadline was computed, so slightly less than 10 ms may pass from
    // it. The bound of 9 ms allows for that gap.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 9ms);
    EXPECT_TRUE(deadline.try_take());
    EXPECT_FALSE(deadline.try_take());
}

// An owner that took the wake-up but not the deadline re-arms at the same deadline, which has
// passed: it must be woken again.
TEST(DeadlineTimer, ARearmAtTheSameDeadlineWakesAgain) {
    Loop loop;
    Notify wake;
    DeadlineTimer deadline(loop.executor(), wake);
    const auto at = std::chrono::steady_clock::now() + 5ms;
    deadline.arm_at(at);
    run(loop, wake.wait());
    // The first firing has not been taken, but its wake-up is already spent. Only a new wake-up
    // can end the next wait.
    deadline.arm_at(at);
    // The limit of 10 s turns a missing wake-up into a failed check instead of a hang.
    EXPECT_TRUE(run(loop, with_deadline(std::chrono::steady_clock::now() + 10s, wake.wait())));
    EXPECT_TRUE(deadline.try_take());
}

// The guard sets the flag when the frame is destroyed, whether the body finished or was cut off in
// its timer.
Task<int> value_after(std::chrono::milliseconds delay, int value, bool& unwound) {
    struct Unwind {
        bool& flag;
        ~Unwind() { flag = true; }
    } guard{unwound};
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, delay);
    co_await timer.async_wait(boost::asio::use_awaitable);
    co_return value;
}

TEST(WithDeadline, GivesTheValueInTimeAndNoneAfterEndingTheBody) {
    Loop loop;
    bool unwound = false;
    const auto soon = [] { return std::chrono::steady_clock::now() + 50ms; };
    EXPECT_EQ(run(loop, with_deadline(soon(), value_after(1ms, 3, unwound))), std::optional<int>(3));
    // The first body has set the flag by finishing, so it is cleared to show the second one's end.
    unwound = false;
    EXPECT_EQ(run(loop, with_deadline(soon(), value_after(1h, 3, unwound))), std::nullopt);
    EXPECT_TRUE(unwound) << "the body has ended when the deadline returns";
    // For a body without a value the result only tells whether it ended in time. Nothing can wake
    // this one.
    EXPECT_FALSE(run(loop, with_deadline(soon(), Notify().wait())));
}

Task<int> fail_soon() {
    // Puts the throw after a suspension, so it does not happen in the body's first step.
    co_await yield_once();
    throw std::runtime_error("broken body");
}

TEST(WithDeadline, PassesOnWhatTheBodyThrows) {
    Loop loop;
    EXPECT_EQ(loop.block_on(with_deadline(std::chrono::steady_clock::now() + 1h, fail_soon())).error(),
              JoinError::failed);
}

TEST(SignalStream, DeliversEachSignalAsAValue) {
    Loop loop;
    Result<SignalStream> signals = SignalStream::listen(loop.executor(), {SIGUSR1, SIGUSR2});
    ASSERT_TRUE(signals) << signals.error().to_string();
    Notify wake;
    signals->watch(wake);
    // Raised before anything waits on the stream, so it must be kept until next asks for it.
    // Without a listener the default action of this signal would end the process.
    std::raise(SIGUSR2);
    EXPECT_EQ(run(loop, signals->next()), SIGUSR2);
    EXPECT_TRUE(wake.try_take());
    std::raise(SIGUSR1);
    std::raise(SIGUSR1);
    EXPECT_EQ(run(loop, signals->next()), SIGUSR1);
    // Two raises of one signal give two values, unlike two notifies, which merge into one.
    EXPECT_EQ(run(loop, signals->next()), SIGUSR1);
    EXPECT_FALSE(signals->try_next());
}

TEST(SignalStream, RefusesASignalThatCannotBeCaught) {
    Loop loop;
    // SIGKILL cannot be caught, and one such signal fails the whole call, though SIGUSR1 alone is
    // accepted.
    Result<SignalStream> signals = SignalStream::listen(loop.executor(), {SIGUSR1, SIGKILL});
    ASSERT_FALSE(signals);
    EXPECT_NE(signals.error().to_string().find("cannot listen for signal"), std::string::npos);
}

Task<void> note_twice(char name, std::string& trace) {
    trace += name;
    co_await yield_once();
    trace += name;
}

TEST(YieldOnce, LetsTheOtherReadyTasksRunFirst) {
    Loop loop;
    std::string trace;
    JoinHandle<void> a = spawn(loop.executor(), note_twice('a', trace));
    JoinHandle<void> b = spawn(loop.executor(), note_twice('b', trace));
    EXPECT_TRUE(run(loop, a.join()));
    EXPECT_TRUE(run(loop, b.join()));
    // A yield that carried on at once would give "aabb". The interleaved trace shows that b had
    // its turn before a went on.
    EXPECT_EQ(trace, "abab");
}

}  // namespace
}  // namespace veskaloom::async
