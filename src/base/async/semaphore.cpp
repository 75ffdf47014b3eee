/*
 * Permits move between a shared PermitState and Permit objects; state is touched under its mutex,
 * and a Permit with an empty pointer owes nothing.
 */
#include "base/async/semaphore.hpp"

#include <limits>

namespace veskaloom::async {

Permit& Permit::operator=(Permit&& other) noexcept {
    if (this != &other) {
        // Overwriting state_ alone would lose the permit held so far.
        give_back();
        state_ = std::move(other.state_);
    }
    return *this;
}

Permit::~Permit() { give_back(); }

void Permit::give_back() {
    if (!state_) return;
    // Emptying state_ first makes a second call do nothing.
    const std::shared_ptr<detail::PermitState> state = std::move(state_);  // outlives the lock
    std::lock_guard lock(state->mutex);
    state->release();
}

Semaphore::Semaphore(std::size_t permits)
    : state_(std::make_shared<detail::PermitState>(permits, std::numeric_limits<std::size_t>::max())) {}

// The coroutine gets its own copy of state_, so this Semaphore may go while it waits.
Task<Permit> Semaphore::acquire() const { return acquire_from(state_); }

Task<Permit> Semaphore::acquire_from(std::shared_ptr<detail::PermitState> state) {
    co_await detail::take_permit(state);
    co_return Permit(std::move(state));
}

std::optional<Permit> Semaphore::try_acquire() const {
    std::lock_guard lock(state_->mutex);
    if (!state_->take(nullptr)) return std::nullopt;
    return Permit(state_);
}

std::size_t Semaphore::available() const {
    std::lock_guard lock(state_->mutex);
    return state_->available();
}

}  // namespace veskaloom::async
