#include "platform/browser.hpp"

#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>
#include <thread>

#include "base/log.hpp"
#include "base/log_targets.hpp"
#include "platform/unique_fd.hpp"

extern char** environ;

namespace veskaloom::platform {

namespace {

// xdg-open normally returns at once; when it waits for the browser instead, the request
// counts as accepted after this long and the child is reaped in the background.
constexpr int launch_wait_ms = 5000;

bool has_display() {
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
        const char* value = std::getenv(name);
        if (value != nullptr && *value != '\0') return true;
    }
    return false;
}

bool exited_well(int status) { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

int wait_for(pid_t child) {
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

}  // namespace

bool open_in_browser(std::string_view url, const std::filesystem::path& launcher) {
    if (!url.starts_with("https://") && !url.starts_with("http://")) return false;
    if (!has_display()) return false;

    std::string program = launcher.native();
    std::string argument(url);
    char* argv[] = {program.data(), argument.data(), nullptr};
    pid_t child = 0;
    if (::posix_spawn(&child, program.c_str(), nullptr, nullptr, argv, environ) != 0) return false;

    UniqueFd exit_watch(static_cast<int>(::syscall(SYS_pidfd_open, child, 0)));
    pollfd watch{exit_watch.get(), POLLIN, 0};
    if (exit_watch && ::poll(&watch, 1, launch_wait_ms) == 0) {
        try {
            std::thread([child] { wait_for(child); }).detach();
        } catch (const std::system_error& error) {
            // Without a thread to reap it the launcher stays a zombie until this process ends.
            VK_WARN(log::k_platform_target, "cannot wait for the browser launcher",
                    {"error", std::string(error.what())});
        }
        return true;
    }
    return exited_well(wait_for(child));
}

}  // namespace veskaloom::platform
