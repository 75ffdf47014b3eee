/*
 * Keeps one pending signal as a permit: three notifies without a waiter let one wait through.
 */
#include "base/async/notify.hpp"

namespace veskaloom::async {

Notify::Notify() : state_(std::make_shared<detail::PermitState>(0, 1)) {}

void Notify::notify() const {
    std::lock_guard lock(state_->mutex);
    state_->release();
}

// The coroutine holds its own shared_ptr, so the state outlives this handle.
Task<void> Notify::wait() const { return detail::take_permit(state_); }

bool Notify::try_take() const {
    std::lock_guard lock(state_->mutex);
    return state_->take(nullptr);
}

void Notify::watch(const Notify& wake) const {
    std::lock_guard lock(state_->mutex);
    state_->set_watcher(wake.state_);
}

}  // namespace veskaloom::async
