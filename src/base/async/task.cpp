#include "base/async/task.hpp"

namespace veskaloom::async::detail {

void TaskCore::abort() {
    if (finished_ || abort_requested_) return;
    abort_requested_ = true;
    signal_.emit(boost::asio::cancellation_type::terminal);
}

std::optional<JoinError> TaskCore::finish(std::exception_ptr failure) {
    finished_ = true;
    if (!failure) return std::nullopt;
    // Whatever an aborted task throws on its way out is the abort.
    if (abort_requested_) return JoinError::aborted;
    log_escaped_failure("task", failure);
    return JoinError::failed;
}

void TaskCore::after_finish() const {
    if (on_finish_) on_finish_();
}

}  // namespace veskaloom::async::detail
