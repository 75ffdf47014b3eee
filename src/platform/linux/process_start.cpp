/*
 * Prepares process-wide state: writes to a closed pipe or socket fail with EPIPE instead of ending
 * the process, the soft limit on open files rises to the hard one, and uncaught exceptions are
 * logged before the abort.
 */
#include "platform/process_start.hpp"

#include <sys/resource.h>

#include <csignal>
#include <cstdlib>
#include <exception>

#include "base/log.hpp"
#include "base/log_targets.hpp"

namespace veskaloom::platform {

namespace {

void log_fatal_error() {
    const char* what = "unknown";
    try {
        // Rethrowing gives access to the message; "unknown" remains for types outside
        // std::exception.
        if (std::exception_ptr current = std::current_exception()) std::rethrow_exception(current);
        what = "no exception";
    } catch (const std::exception& error) {
        what = error.what();
    } catch (...) {
    }
    VK_ERROR(log::k_platform_target, "unexpected fatal error", {"error", what});
    std::abort();
}

}  // namespace

void prepare_process() {
    std::signal(SIGPIPE, SIG_IGN);
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
    std::set_terminate(log_fatal_error);
}

}  // namespace veskaloom::platform
