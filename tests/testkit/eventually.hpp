#pragma once
// Waiting in tests for something that another thread or the kernel brings about.

#include <chrono>
#include <functional>
#include <thread>

namespace veskaloom::test {

// Waits for `condition`, checking every 10 ms, for at most `limit`.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace veskaloom::test
