#pragma once
// Time in tasks: a pause, a deadline that signals an owner's wake-up, and a limit on one step.

#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include "base/async/detail/wait.hpp"
#include "base/async/executor.hpp"
#include "base/async/notify.hpp"

namespace veskaloom::async {

// Waits `duration`; aborting the task ends the wait (operation_aborted).
Task<void> sleep_for(std::chrono::milliseconds duration);

// A deadline for an owner's FairSelect: notifies `wake` when it passes. Re-armed freely; a
// re-arm replaces the deadline, and one at the deadline a wait already ends at costs nothing.
// Belongs to its loop's thread; may go while armed.
class DeadlineTimer {
public:
    DeadlineTimer(const Executor& executor, Notify wake)
        : timer_(executor), wake_(std::move(wake)), wait_(std::make_shared<Wait>()) {}

    void arm_at(TimePoint at);
    void disarm();
    // True once the deadline has passed, and then disarmed; the select branch of the deadline.
    bool try_take();

private:
    // The latest wait, shared with its handler, which may outlive the timer: whether it is
    // still to notify.
    struct Wait {
        std::uint64_t number = 0;
        bool pending = false;
    };

    ::boost::asio::steady_timer timer_;
    Notify wake_;
    std::optional<TimePoint> at_;
    std::shared_ptr<Wait> wait_;
};

namespace detail {
template <typename T>
Task<std::optional<T>> wrap_optional(Task<T> body) {
    co_return std::optional<T>(co_await std::move(body));
}
}  // namespace detail

// Runs `body` until it ends or `at` passes, whichever comes first; in the second case `body` is
// aborted at the wait it is in and none is given. What `body` throws passes through; aborting
// the caller aborts `body` too. Either way `body` has ended when this returns, so it may use the
// caller's locals.
template <typename T>
Task<std::optional<T>> with_deadline(TimePoint at, Task<T> body) {
    namespace asio = ::boost::asio;
    const Executor executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor, at);
    auto [order, failure, value, timer_error] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(executor, detail::wrap_optional(std::move(body)), asio::deferred),
            timer.async_wait(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)timer_error;
    const asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
    if (cancellation.cancelled() != asio::cancellation_type::none) detail::throw_aborted();
    if (order[0] != 0) co_return std::nullopt;
    if (failure) std::rethrow_exception(failure);
    co_return std::move(value);
}

// The same for a body without a value: whether it ended before `at`.
Task<bool> with_deadline(TimePoint at, Task<void> body);

}  // namespace veskaloom::async
