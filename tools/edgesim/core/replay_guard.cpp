/*
 * Accepts a nonzero counter at most once: bit n of seen_ stands for highest_ - n, and counters
 * k_span or more behind are refused.
 */
#include "edgesim/core/replay_guard.hpp"

namespace veskaloom::edgesim {

bool ReplayGuard::accept(u64 counter) {
    if (counter == 0) return false;
    if (counter > highest_) {
        const u64 shift = counter - highest_;
        if (shift >= k_span) {
            seen_.reset();
        } else {
            seen_ <<= shift;
        }
        seen_.set(0);
        highest_ = counter;
        ++accepted_;
        return true;
    }
    // With highest_ 10, counter 7 uses bit 3.
    const u64 behind = highest_ - counter;
    if (behind >= k_span || seen_.test(behind)) return false;
    seen_.set(behind);
    ++accepted_;
    return true;
}

}  // namespace veskaloom::edgesim
