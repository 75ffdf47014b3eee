#include "platform/signals.hpp"

#include <signal.h>

namespace veskaloom::platform {

void ignore_broken_pipe_signal() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    // Cannot fail for a valid signal number with a valid action.
    ::sigaction(SIGPIPE, &ignore, nullptr);
}

}  // namespace veskaloom::platform
