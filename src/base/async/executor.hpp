#pragma once
// What a task is and where it runs. The model of the whole kit is described in loop.hpp.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <exception>
#include <string_view>
#include <utility>

#include "base/log_targets.hpp"

namespace veskaloom::async {

// The loop a task runs on, as Asio names it.
using Executor = ::boost::asio::any_io_executor;

// A task, or a step of one: a C++20 coroutine that runs on one loop's thread. Awaiting a Task
// runs it to its end on the awaiting task's loop; spawn (task.hpp) runs it as a task of its own.
template <typename T = void>
using Task = ::boost::asio::awaitable<T>;

using TimePoint = std::chrono::steady_clock::time_point;

// Whether the calling thread is the one running `executor`'s loop right now.
bool on_loop_thread(const Executor& executor);

// Lets every other task that is ready run once before the caller goes on.
Task<void> yield_once();

namespace detail {
inline constexpr std::string_view k_log_target = log::k_async_target;
void log_escaped_failure(std::string_view where, std::exception_ptr failure) noexcept;
}  // namespace detail

// Runs `body` and logs (level error) anything it throws instead of letting it reach
// std::terminate. Every thread entry and every blocking job runs inside one; `where` names the
// thread or job in the log line.
template <typename Body>
void catch_and_log(std::string_view where, Body&& body) noexcept {
    try {
        std::forward<Body>(body)();
    } catch (...) {
        detail::log_escaped_failure(where, std::current_exception());
    }
}

}  // namespace veskaloom::async
