// The boost service in miniature, for the tests: runs the engine over the install in the folder
// given as the argument until SIGTERM or SIGINT, the way the service runs it. Exit code 0 after
// a requested stop, 1 when the engine could not run.

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include "agent/boost/run_engine.hpp"

namespace vk = veskaloom;

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
        return 2;
    }
    ::signal(SIGPIPE, SIG_IGN);
    sigset_t stopping;
    sigemptyset(&stopping);
    sigaddset(&stopping, SIGTERM);
    sigaddset(&stopping, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopping, nullptr);

    vk::Result<vk::boost::BoostSettings> settings = vk::boost::load_boost_settings(vk::platform::paths_in_dir(argv[1]));
    if (!settings) {
        std::fprintf(stderr, "%s\n", settings.error().to_string().c_str());
        return 1;
    }
    auto [stop, request] = vk::async::make_oneshot<vk::boost::BoostStop>();
    std::thread([stop = std::move(stop), stopping]() mutable {
        int signal = 0;
        if (sigwait(&stopping, &signal) == 0) (void)stop.send(vk::boost::BoostStop{});
    }).detach();
    const vk::Result<void> end = vk::boost::run_boost_engine(std::move(*settings), std::move(request));
    if (!end) std::fprintf(stderr, "%s\n", end.error().to_string().c_str());
    // The signal thread may still wait; the process ends without waiting for it.
    std::fflush(nullptr);
    ::_exit(end ? 0 : 1);
}
