/*
 * Ties tasks to the io_context thread that runs them and logs exceptions that escape.
 */
#include "base/async/executor.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <string>

#include "base/log.hpp"

namespace veskaloom::async {

bool on_loop_thread(const Executor& executor) {
    // Null when the executor wraps another type, such as a strand; the answer is then false even
    // on the loop's thread.
    const auto* context = executor.target<boost::asio::io_context::executor_type>();
    return context != nullptr && context->running_in_this_thread();
}

Task<void> yield_once() {
    const Executor executor = co_await boost::asio::this_coro::executor;
    // Resumes through the loop's queue, behind handlers that were already waiting there.
    co_await boost::asio::post(executor, boost::asio::use_awaitable);
}

void detail::log_escaped_failure(std::string_view where, std::exception_ptr failure) noexcept {
    // Stays as it is when the thrown object is no std::exception.
    std::string what = "unknown exception";
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        what = error.what();
    } catch (...) {
    }
    VK_ERROR(k_log_target, "unexpected failure", {"in", where}, {"error", what});
}

}  // namespace veskaloom::async
