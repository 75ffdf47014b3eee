#include "base/async/time.hpp"

namespace veskaloom::async {

namespace {
Task<bool> run_to_end(Task<void> body) {
    co_await std::move(body);
    co_return true;
}
}  // namespace

Task<void> sleep_for(std::chrono::milliseconds duration) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, duration);
    co_await timer.async_wait(boost::asio::use_awaitable);
}

void DeadlineTimer::arm_at(TimePoint at) {
    // An owner loop re-arms at every turn, mostly at the same deadline; moving the timer would
    // cancel a wait and reprogram the kernel's timer each time.
    if (at_ == at && wait_->pending) return;
    at_ = at;
    timer_.expires_at(at);
    const std::uint64_t number = ++wait_->number;
    wait_->pending = true;
    // Holds only the wake-up: a wait cancelled by a re-arm, or outliving this timer, is harmless.
    timer_.async_wait([wake = wake_, wait = wait_, number](const boost::system::error_code& error) {
        if (wait->number == number) wait->pending = false;
        if (!error) wake.notify();
    });
}

void DeadlineTimer::disarm() {
    at_.reset();
    wait_->pending = false;
    timer_.cancel();
}

bool DeadlineTimer::try_take() {
    if (!at_ || std::chrono::steady_clock::now() < *at_) return false;
    at_.reset();
    return true;
}

Task<bool> with_deadline(TimePoint at, Task<void> body) {
    co_return (co_await with_deadline(at, run_to_end(std::move(body)))).has_value();
}

}  // namespace veskaloom::async
