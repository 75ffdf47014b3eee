#pragma once
// Notify: a latched wake-up. A notify with nobody waiting is kept, one at most, for the next
// wait; with waiters, it wakes the oldest. The owner's loop waits on one Notify that all its
// sources signal (see FairSelect in select.hpp).
//
// Threads: notify() and try_take() from any thread; wait() from tasks on any loop. A Notify is a
// handle: copies share one notification, which lives as long as its last handle.

#include <memory>

#include "base/async/detail/permits.hpp"
#include "base/async/executor.hpp"

namespace veskaloom::async {

class Notify {
public:
    Notify();

    void notify() const;
    // Waits for a notify (at once when one is kept) and takes it. Aborting the waiting task ends
    // the wait by throwing operation_aborted and leaves the notify for the next waiter.
    Task<void> wait() const;
    // Takes a kept notify without waiting; false when there is none.
    bool try_take() const;

    // From now on every notify of this one also notifies `wake`. Never make a cycle of watchers.
    void watch(const Notify& wake) const;

private:
    std::shared_ptr<detail::PermitState> state_;
};

}  // namespace veskaloom::async
