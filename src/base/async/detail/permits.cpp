/*
 * Moves each returned permit straight to the oldest unwoken waiter, or into the count when nobody
 * waits.
 */
#include "base/async/detail/permits.hpp"

namespace veskaloom::async::detail {

void PermitState::hand_over() {
    if (Parked* waiter = waiters_.first_unwoken()) {
        waiter->granted = true;
        waiters_.wake(*this, *waiter);
    } else if (permits_ < most_) {
        ++permits_;
    }
}

void PermitState::release() {
    hand_over();
    if (watcher_) {
        std::lock_guard lock(watcher_->mutex);
        watcher_->release();
    }
}

bool PermitState::take(Parked* entry) {
    // A granted permit never entered permits_, so only the flag is cleared; leave() then has
    // nothing to pass on.
    if (entry != nullptr && entry->granted) {
        entry->granted = false;
        return true;
    }
    if (permits_ == 0) return false;
    --permits_;
    return true;
}

// Skips the watcher, which release() already signalled for this permit.
void PermitState::return_grant(ParkingLot&) { hand_over(); }

Task<void> take_permit(std::shared_ptr<PermitState> state) {
    co_await park_until(*state, state->waiters(), [&state](Parked* entry) { return state->take(entry); });
}

}  // namespace veskaloom::async::detail
