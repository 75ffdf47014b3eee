// The boost service for the tests: what `veskaloom service run-boost` runs, over the install in
// the folder given as the argument instead of the machine's, reporting to the socket named by
// NOTIFY_SOCKET. Exit code 0 after a requested stop, 1 when boost routing could not run.

#include <signal.h>

#include <cstdio>

#include "agent/service/service_main.hpp"
#include "platform/paths.hpp"
#include "platform/service_notify.hpp"
#include "platform/signals.hpp"

namespace vk = veskaloom;

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
        return 2;
    }
    ::signal(SIGPIPE, SIG_IGN);
    const vk::platform::TerminationRequests stops = vk::platform::TerminationRequests::block();
    const vk::Result<vk::platform::ServiceNotifier> notifier =
        vk::platform::ServiceNotifier::from_environment();
    if (!notifier) {
        std::fprintf(stderr, "%s\n", notifier.error().to_string().c_str());
        return 1;
    }
    const vk::Result<void> end = vk::service::boost_service_main(
        *notifier, stops, vk::platform::paths_in_dir(argv[1]), vk::service::run_boost_engine);
    if (!end) std::fprintf(stderr, "%s\n", end.error().to_string().c_str());
    return end ? 0 : 1;
}
