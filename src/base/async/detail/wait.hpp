#pragma once
// How the kit's primitives park a waiting task or thread and wake it from any thread.
//
// Every primitive keeps its state behind one mutex (a WaitState) with a ParkingLot of waiters in
// arrival order. A task parks on a steady_timer of its own that never expires; waking it cancels
// that timer on the task's loop, at once when the waker runs on that loop and through a post
// otherwise. Keeping every wait inside an Asio operation is what makes destroying a loop clean:
// the loop destroys a parked task together with the timer's pending wait, and the task's frame
// takes its entry out of the lot on the way, so no waker ever finds a task whose loop is gone;
// and a gate per loop keeps other threads from posting to it while it goes. A blocked thread
// parks on a condition variable instead.
//
// A wake only says "look again": the waiter re-checks the state under the mutex. Where a waker
// hands something over (a permit, room in a channel) it marks the entry granted; a waiter that
// leaves without taking its grant (aborted, or destroyed with its loop) passes it on.

#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "base/async/executor.hpp"

namespace veskaloom::async::detail {

// Whether other threads may still post to a loop. It closes as the loop starts to go, before
// Asio destroys the handlers queued on it: posting then would race with that.
struct LoopGate {
    std::mutex mutex;
    bool open = true;
};

struct Parked {
    std::uint64_t id = 0;
    bool woken = false;    // a wake is on its way
    bool granted = false;  // woken with something handed over that the waiter has not taken
    Executor executor;     // a parked task: its loop, the loop's gate and its timer...
    std::shared_ptr<LoopGate> gate;
    ::boost::asio::steady_timer* timer = nullptr;
    std::condition_variable* thread = nullptr;  // ...or a blocked thread
};

class WaitState;

// Waiters of one kind on one primitive, oldest first. Used with the owner's mutex held.
class ParkingLot {
public:
    std::uint64_t park_task(const Executor& executor, ::boost::asio::steady_timer& timer);
    std::uint64_t park_thread(std::condition_variable& thread);
    Parked* find(std::uint64_t id);
    // Removes the entry and gives it back.
    Parked take(std::uint64_t id);
    // The oldest waiter that no wake is on its way to, if any.
    Parked* first_unwoken();
    bool empty() const { return entries_.empty(); }

    // Wakes one waiter (once; later wakes of the same entry do nothing), or every waiter.
    void wake(WaitState& owner, Parked& entry);
    void wake_all(WaitState& owner);

private:
    std::vector<Parked> entries_;
    std::uint64_t next_id_ = 1;
};

// The shared state of a primitive. Always owned by a shared_ptr: a wake posted to another loop
// keeps it alive until it has run.
class WaitState : public std::enable_shared_from_this<WaitState> {
public:
    virtual ~WaitState() = default;
    std::mutex mutex;

    // With the mutex held: a waiter of `lot` left without taking its grant.
    virtual void return_grant(ParkingLot& lot);
};

// Takes a parked task's entry out of its lot when the task stops waiting, however it stops.
class ParkedTask {
public:
    ParkedTask(WaitState& state, ParkingLot& lot) : state_(state), lot_(lot) {}
    ParkedTask(const ParkedTask&) = delete;
    ParkedTask& operator=(const ParkedTask&) = delete;
    ~ParkedTask();

    std::uint64_t id = 0;
    // With the mutex held.
    void leave();

private:
    WaitState& state_;
    ParkingLot& lot_;
};

[[noreturn]] void throw_aborted();

// Parks the calling task on `lot` until `poll(entry)`, called with `state`'s mutex held, says it
// is done. The entry is null for the checks made before the task has parked. An abort of the
// task ends the wait by throwing operation_aborted.
template <typename Poll>
Task<void> park_until(WaitState& state, ParkingLot& lot, Poll poll) {
    {
        std::lock_guard lock(state.mutex);
        if (poll(static_cast<Parked*>(nullptr))) co_return;
    }
    const Executor executor = co_await ::boost::asio::this_coro::executor;
    ::boost::asio::steady_timer timer(executor, ::boost::asio::steady_timer::time_point::max());
    ParkedTask parked(state, lot);
    {
        std::lock_guard lock(state.mutex);
        if (poll(static_cast<Parked*>(nullptr))) co_return;
        parked.id = lot.park_task(executor, timer);
    }
    for (;;) {
        ::boost::system::error_code woken;  // a wake cancels the timer: operation_aborted
        co_await timer.async_wait(::boost::asio::redirect_error(::boost::asio::use_awaitable, woken));
        const ::boost::asio::cancellation_state cancellation =
            co_await ::boost::asio::this_coro::cancellation_state;
        if (cancellation.cancelled() != ::boost::asio::cancellation_type::none) throw_aborted();
        std::lock_guard lock(state.mutex);
        Parked* entry = lot.find(parked.id);
        if (poll(entry)) {
            parked.leave();
            co_return;
        }
        entry->woken = false;
    }
}

// The same for a thread that runs no loop: blocks on `lock` (of `state.mutex`, held).
template <typename Poll>
void park_thread_until(std::unique_lock<std::mutex>& lock, WaitState& state, ParkingLot& lot, Poll poll) {
    if (poll(static_cast<Parked*>(nullptr))) return;
    std::condition_variable wakeup;
    const std::uint64_t id = lot.park_thread(wakeup);
    for (;;) {
        wakeup.wait(lock, [&] { return lot.find(id)->woken; });
        Parked* entry = lot.find(id);
        if (poll(entry)) break;
        entry->woken = false;
    }
    if (lot.take(id).granted) state.return_grant(lot);
}

// Marks the calling thread as the one running a loop for as long as it lives.
class LoopThreadMark {
public:
    LoopThreadMark();
    ~LoopThreadMark();
    LoopThreadMark(const LoopThreadMark&) = delete;
    LoopThreadMark& operator=(const LoopThreadMark&) = delete;
};

// Asserts (in debug builds) that the calling thread runs no loop: blocking there would stop
// every task of that loop.
void expect_no_loop_on_this_thread();

}  // namespace veskaloom::async::detail
