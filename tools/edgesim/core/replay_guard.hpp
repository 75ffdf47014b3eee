#pragma once
// The PoP's record of the counters an agent has used on one session lane: a bitmap that slides
// with the highest counter seen. Written independently of the agent's window so that the
// simulator judges the agent by the protocol, not by the agent's own code.

#include <bitset>
#include <cstddef>

#include "base/bytes.hpp"

namespace veskaloom::edgesim {

class ReplayGuard {
public:
    static constexpr std::size_t k_span = 1024;

    // True, and the counter is recorded, when it is non-zero, has not been seen and is less
    // than k_span behind the highest.
    bool accept(u64 counter);

    u64 highest() const { return highest_; }
    // Counters accepted so far; equal to highest() exactly when no counter was skipped.
    u64 accepted() const { return accepted_; }

private:
    u64 highest_ = 0;
    u64 accepted_ = 0;
    std::bitset<k_span> seen_;  // bit d: counter highest_ - d
};

}  // namespace veskaloom::edgesim
