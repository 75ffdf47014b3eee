#include "platform/signals.hpp"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

namespace veskaloom::platform {

namespace {

sigset_t termination_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    return set;
}

}  // namespace

void ignore_broken_pipe_signal() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    // Cannot fail for a valid signal number with a valid action.
    ::sigaction(SIGPIPE, &ignore, nullptr);
}

TerminationRequests TerminationRequests::block() {
    const sigset_t set = termination_signals();
    // Cannot fail with a valid "how" and signal set.
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
    return TerminationRequests();
}

bool TerminationRequests::wait(std::chrono::milliseconds limit) const {
    const sigset_t set = termination_signals();
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(std::max(
            deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero()));
        const timespec timeout{static_cast<std::time_t>(left.count() / 1'000'000'000),
                               static_cast<long>(left.count() % 1'000'000'000)};
        if (::sigtimedwait(&set, nullptr, &timeout) >= 0) return true;
        // EAGAIN: the time is up; EINTR: another signal's handler ran, so wait out the rest.
        if (errno != EINTR) return false;
    }
}

}  // namespace veskaloom::platform
