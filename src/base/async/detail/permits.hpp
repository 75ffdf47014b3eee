#pragma once
// The state behind Notify and Semaphore: a count of permits that waiters take in arrival order.

#include <cstddef>
#include <memory>

#include "base/async/detail/wait.hpp"

namespace veskaloom::async::detail {

class PermitState final : public WaitState {
public:
    PermitState(std::size_t permits, std::size_t most) : permits_(permits), most_(most) {}

    // With the mutex held. One permit back: handed to the oldest waiter, else kept unless `most`
    // are kept already; then the watcher, if any, gets one too.
    void release();
    // With the mutex held: takes a permit for `entry` (null: a caller that has not parked).
    bool take(Parked* entry);
    void return_grant(ParkingLot& lot) override;

    std::size_t available() const { return permits_; }
    ParkingLot& waiters() { return waiters_; }
    void set_watcher(std::shared_ptr<PermitState> watcher) { watcher_ = std::move(watcher); }

private:
    void hand_over();

    std::size_t permits_;
    const std::size_t most_;
    ParkingLot waiters_;
    std::shared_ptr<PermitState> watcher_;
};

// Waits for a permit of `state` and takes it.
Task<void> take_permit(std::shared_ptr<PermitState> state);

}  // namespace veskaloom::async::detail
