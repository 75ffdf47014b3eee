#pragma once
// Process-wide signal dispositions that every program of the system sets at its start.

namespace veskaloom::platform {

// Ignores SIGPIPE for the whole process, so that a write to a pipe or socket whose reader is
// gone fails with EPIPE instead of ending the process (`veskaloom run 2>&1 | head` must not
// kill the agent). Idempotent; safe to call from any thread.
void ignore_broken_pipe_signal();

}  // namespace veskaloom::platform
