#pragma once
// What every program of Veskaloom sets up first, before any thread or socket exists.

namespace veskaloom::platform {

// SIGPIPE is ignored (a peer that went away is an error on the write, not the end of the
// process); the open-files limit is raised from its soft to its hard limit (each player flow
// holds a socket); and an unexpected fatal error is logged before the process ends.
void prepare_process();

}  // namespace veskaloom::platform
