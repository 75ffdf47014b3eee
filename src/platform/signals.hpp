#pragma once
// Process-wide signal dispositions that every program of the system sets at its start, and the
// termination requests of a service process.

#include <chrono>

namespace veskaloom::platform {

// Ignores SIGPIPE for the whole process, so that a write to a pipe or socket whose reader is
// gone fails with EPIPE instead of ending the process (`veskaloom run 2>&1 | head` must not
// kill the agent). Idempotent; safe to call from any thread.
void ignore_broken_pipe_signal();

// The requests to end a service process: SIGTERM (systemd's stop, and the system's shutdown)
// and SIGINT. They are taken as requests the service main waits for, never by a handler, so
// that no thread of the process is ended or interrupted by them.
class TerminationRequests {
public:
    // Blocks SIGTERM and SIGINT in the calling thread, and so in every thread it starts from
    // now on. Call before any other thread exists: a thread that did not block them could be
    // ended by one.
    static TerminationRequests block();

    // Waits at most `limit` for a request; true when one came (it is used up). A request that
    // came before the call is seen at once.
    bool wait(std::chrono::milliseconds limit) const;

private:
    TerminationRequests() = default;
};

}  // namespace veskaloom::platform
