/*
 * Tests the channels that carry values between tasks and threads: bounded, unbounded and one-shot.
 * Most cases fill a small channel, drop one end or the other, and check who waits, who is woken
 * and what comes back. A refused send must return its value, and a receiver must see all queued
 * values before the end. Ends are dropped by moving them into a short-lived local, since the names
 * bound by make_channel live until the test returns.
 */
#include "base/async/channel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/async/loop.hpp"
#include "base/async/oneshot.hpp"
#include "testkit/run_task.hpp"

namespace veskaloom::async {
namespace {

using namespace std::chrono_literals;
using Box = std::unique_ptr<int>;
using test::run;

// The box can be moved but not copied, so a refused send can only return the very value it was
// given.
Box box(int value) { return std::make_unique<int>(value); }

// Takes every value until the end.
Task<std::vector<int>> drain(Receiver<int>& receiver) {
    std::vector<int> values;
    while (std::optional<int> value = co_await receiver.recv()) values.push_back(*value);
    co_return values;
}

TEST(Channel, ValuesArriveInOrderAndTheEndFollowsTheLastSender) {
    Loop loop;
    auto [sender, receiver] = make_channel<int>(4);
    {
        Sender<int> clone = sender;
        ASSERT_TRUE(sender.try_send(1));
        ASSERT_TRUE(clone.try_send(2));
        ASSERT_TRUE(sender.try_send(3));
        // Both the clone and the original sender end with this block, leaving three queued values
        // and no sender.
        Sender<int> gone = std::move(sender);
    }
    EXPECT_FALSE(receiver.is_closed()) << "queued values come before the end";
    EXPECT_EQ(run(loop, drain(receiver)), (std::vector<int>{1, 2, 3}));
    EXPECT_TRUE(receiver.is_closed());
}

TEST(Channel, TrySendReportsFullAndHandsTheValueBack) {
    auto [sender, receiver] = make_channel<Box>(2);
    ASSERT_TRUE(sender.try_send(box(1)));
    ASSERT_TRUE(sender.try_send(box(2)));
    // The third value finds both places taken. The result then carries the error and the box
    // together, so the caller can try again.
    SendResult<Box> refused = sender.try_send(box(3));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), SendError::full);
    EXPECT_EQ(*refused.value(), 3);
    EXPECT_EQ(**receiver.try_recv(), 1);
    EXPECT_TRUE(sender.try_send(box(3))) << "taking a value makes room";
}

// Each way of sending, tried after the receiver has gone.
struct ClosedSendCase {
    const char* name;
    std::function<SendResult<Box>(Box)> send_after_receiver_went;
};

// Awaits send() on a loop of its own and unwraps the outer result, which gives it the same shape
// as the sends that need no loop.
SendResult<Box> send_from_a_task(Sender<Box> sender, Box value) {
    Loop loop;
    return loop.block_on(sender.send(std::move(value))).release_value();
}

// The sending end of a channel whose receiver has gone.
template <typename Channel>
auto sender_alone(Channel channel) {
    // Works for each kind of channel, as they all come as a pair of sender and receiver. The
    // receiver ends in the inner block, before the caller can send.
    auto sender = std::move(channel.first);
    { auto gone = std::move(channel.second); }
    return sender;
}

const ClosedSendCase closed_send_cases[] = {
    {"try_send", [](Box value) { return sender_alone(make_channel<Box>(4)).try_send(std::move(value)); }},
    {"send",
     [](Box value) { return send_from_a_task(sender_alone(make_channel<Box>(4)), std::move(value)); }},
    {"blocking_send",
     [](Box value) { return sender_alone(make_channel<Box>(4)).blocking_send(std::move(value)); }},
    {"unbounded",
     [](Box value) { return sender_alone(make_unbounded_channel<Box>()).send(std::move(value)); }},
    {"oneshot", [](Box value) { return sender_alone(make_oneshot<Box>()).send(std::move(value)); }},
};

class ClosedSend : public testing::TestWithParam<ClosedSendCase> {};

TEST_P(ClosedSend, FailsAtOnceAndHandsTheValueBack) {
    SendResult<Box> sent = GetParam().send_after_receiver_went(box(7));
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error(), SendError::closed);
    // Checks that the box is not empty before the next line looks inside it.
    ASSERT_TRUE(sent.value());
    EXPECT_EQ(*sent.value(), 7);
}

// The case's name becomes the end of the test's name, such as "/try_send"; GoogleTest allows only
// letters, digits and underscores there.
INSTANTIATE_TEST_SUITE_P(EveryKind, ClosedSend, testing::ValuesIn(closed_send_cases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(Channel, SendsWaitingForRoomFailWithTheirValuesWhenTheReceiverGoes) {
    Loop loop;
    auto [sender, receiver] = make_channel<Box>(1);
    // Takes the only place, so neither of the two sends below can complete.
    ASSERT_TRUE(sender.try_send(box(0)));
    JoinHandle<SendResult<Box>> first = spawn(loop.executor(), sender.send(box(1)));
    JoinHandle<SendResult<Box>> second = spawn(loop.executor(), sender.send(box(2)));
    // The receiver is a parameter taken by value, so it ends with the coroutine, on the loop where
    // the senders wait.
    auto drop_receiver = [](Receiver<Box>) -> Task<void> { co_return; };
    run(loop, drop_receiver(std::move(receiver)));
    // There are two layers to check: the task itself ended normally, while the send inside it
    // failed and returned its own value.
    for (auto [handle, value] : {std::pair{&first, 1}, std::pair{&second, 2}}) {
        Outcome<SendResult<Box>, JoinError> end = run(loop, handle->join());
        ASSERT_TRUE(end);
        ASSERT_FALSE(*end);
        EXPECT_EQ(end->error(), SendError::closed);
        EXPECT_EQ(*end->value(), value);
    }
}

TEST(Channel, WaitingSendersAreServedInArrivalOrder) {
    Loop loop;
    auto [sender, receiver] = make_channel<int>(1);
    ASSERT_TRUE(sender.try_send(0));
    std::vector<JoinHandle<SendResult<int>>> waiting;
    for (int i = 1; i <= 4; ++i) waiting.push_back(spawn(loop.executor(), sender.send(i)));
    run(loop, yield_once());  // all four wait for room now

    // Taking 0 frees the single place, which passes to the waiting 1; that is why 99 is refused
    // next.
    EXPECT_EQ(receiver.try_recv(), 0);
    EXPECT_FALSE(sender.try_send(99)) << "room that frees up goes to the oldest waiter";
    { Sender<int> gone = std::move(sender); }
    waiting.clear();  // detached: they still run
    EXPECT_EQ(run(loop, drain(receiver)), (std::vector<int>{1, 2, 3, 4}));
}

TEST(Channel, BlockingSendBlocksWhileFullAndFailsOnceClosed) {
    auto [sender, receiver] = make_channel<Box>(1);
    ASSERT_TRUE(sender.try_send(box(0)));

    std::atomic<bool> returned = false;
    // The thread sends through a copy, so the original sender is still there for the second half.
    std::thread blocked([&, sender = sender] {
        SendResult<Box> sent = sender.blocking_send(box(1));
        returned = true;
        EXPECT_TRUE(sent);
    });
    // The pause gives the thread time to reach its send. A slow thread cannot fail the check, as
    // the flag is still false then too.
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(returned) << "the channel is full";
    EXPECT_EQ(**receiver.try_recv(), 0);
    // Joining first makes sure that 1 has been queued before it is taken.
    blocked.join();
    EXPECT_EQ(**receiver.try_recv(), 1);

    ASSERT_TRUE(sender.try_send(box(2)));
    std::thread refused([&, sender = sender] {
        SendResult<Box> sent = sender.blocking_send(box(3));
        ASSERT_FALSE(sent);
        EXPECT_EQ(sent.error(), SendError::closed);
        EXPECT_EQ(*sent.value(), 3);
    });
    // If the thread is not waiting yet, its send meets a closed channel instead, and the result is
    // the same.
    std::this_thread::sleep_for(50ms);
    { auto gone = std::move(receiver); }
    refused.join();
}

TEST(Channel, ForeignProducersLoseNothingAndKeepTheirOrder) {
    constexpr int producers = 4;
    constexpr int each = 20000;
    Loop loop;
    // Sixteen places for 80000 values keep making the producers wait and wake across threads.
    auto [sender, receiver] = make_channel<int>(16);
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p) {
        threads.emplace_back([p, sender = sender] {
            // The value holds both its producer and its position: 40003 is number 3 of producer 2.
            for (int i = 0; i < each; ++i) ASSERT_TRUE(sender.blocking_send(p * each + i));
        });
    }
    { Sender<int> gone = std::move(sender); }
    // Drained before the joins, because producers blocked on a full channel would never finish
    // otherwise.
    const std::vector<int> values = run(loop, drain(receiver));
    for (std::thread& thread : threads) thread.join();

    ASSERT_EQ(values.size(), std::size_t{producers * each});
    // The next position expected from each producer. Producers may interleave, but each one's own
    // values must come without gaps or swaps.
    std::vector<int> next(producers, 0);
    for (int value : values) {
        const int p = value / each;
        EXPECT_EQ(value % each, next[static_cast<std::size_t>(p)]++) << "producer " << p;
    }
}

TEST(Channel, WatchNotifiesOnEveryValueAndOnTheEnd) {
    auto [sender, receiver] = make_channel<int>(4);
    ASSERT_TRUE(sender.try_send(1));
    Notify wake;
    // Watching a channel that already holds a value has to notify at once, or that value would go
    // unnoticed.
    receiver.watch(wake);
    EXPECT_TRUE(wake.try_take()) << "a value was waiting already";
    // The first try_take() used up the notification, so the later ones must come from new events.
    EXPECT_FALSE(wake.try_take());
    ASSERT_TRUE(sender.try_send(2));
    EXPECT_TRUE(wake.try_take());
    { Sender<int> gone = std::move(sender); }
    EXPECT_TRUE(wake.try_take()) << "the last sender went";
}

TEST(Channel, UnboundedSendNeverWaits) {
    auto [sender, receiver] = make_unbounded_channel<int>();
    // Nothing is received until all sends are done, so a limit on the queue would show here.
    for (int i = 0; i < 10000; ++i) ASSERT_TRUE(sender.send(i));
    for (int i = 0; i < 10000; ++i) ASSERT_EQ(receiver.try_recv(), i);
    EXPECT_FALSE(receiver.try_recv());
}

TEST(OneShot, CarriesOneValueThenReadsGone) {
    Loop loop;
    auto [sender, receiver] = make_oneshot<int>();
    ASSERT_TRUE(sender.send(5));
    // Refused although the first value has not been read yet: one send uses up the sender.
    SendResult<int> again = sender.send(6);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), SendError::closed);
    EXPECT_EQ(run(loop, receiver.recv()), std::optional<int>(5));
    EXPECT_EQ(run(loop, receiver.recv()), std::nullopt);
}

TEST(OneShot, ASenderDroppedUnsentReadsGone) {
    Loop loop;
    auto [sender, receiver] = make_oneshot<int>();
    // Dropped on another thread, as a failing blocking job drops its completion handle.
    std::thread job([unanswered = std::move(sender)] { std::this_thread::sleep_for(20ms); });
    // The sender belongs to the thread's closure and ends with it, so the wait is ended from
    // another thread without a value.
    const std::optional<int> answer = run(loop, receiver.recv());
    job.join();
    EXPECT_EQ(answer, std::nullopt);
    EXPECT_TRUE(receiver.is_closed());
}

}  // namespace
}  // namespace veskaloom::async
