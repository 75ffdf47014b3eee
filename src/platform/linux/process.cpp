/*
 * Runs helper programs and answers questions about the current process. run_program starts the
 * child with two pipes as its stdout and stderr, drains both with poll until they close, then
 * reaps the child for its exit code. One deadline covers reading and reaping, and a child that
 * passes it is killed and reaped before the error is returned.
 */
#include "platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <thread>

#include "platform/os_error.hpp"
#include "platform/unique_fd.hpp"

extern char** environ;

namespace veskaloom::platform {

namespace {

// The cap for each stream, 1 MiB. What comes after it is still read but dropped, so the child does
// not block on a full pipe.
constexpr std::size_t k_output_limit = 1 << 20;

struct Pipe {
    UniqueFd read_end;
    UniqueFd write_end;
};

Result<void> open_pipe(Pipe& pipe) {
    int fds[2];
    // Close-on-exec keeps these descriptors out of other programs started meanwhile; a stray copy
    // of a write end would hold back the end of file. The dup2 copies made for the child's 1 and 2
    // do not carry the flag.
    if (::pipe2(fds, O_CLOEXEC) != 0) return os_error("cannot make a pipe", errno);
    pipe.read_end.reset(fds[0]);
    pipe.write_end.reset(fds[1]);
    return {};
}

// Follows the shell's convention: death by SIGKILL, signal 9, gives 128 + 9 = 137.
int exit_code(int status) { return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status); }

void kill_and_reap(pid_t pid) {
    ::kill(pid, SIGKILL);
    // The blocking wait collects the killed child, which would otherwise stay as a zombie. It is
    // repeated when a signal interrupts it.
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

// The exit code, or nothing when the program outlives the deadline (it is then killed).
std::optional<int> reap_by(pid_t pid, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        int status = 0;
        pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) return exit_code(status);
        if (done < 0 && errno != EINTR) return std::nullopt;
        if (std::chrono::steady_clock::now() >= deadline) {
            kill_and_reap(pid);
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

Error overran(const std::string& program) {
    return Error(program + " did not finish in time", ErrorKind::timed_out);
}

}  // namespace

u32 current_process_id() { return static_cast<u32>(::getpid()); }

Result<std::filesystem::path> program_path() {
    std::error_code error;
    std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return os_error(error.value());
    return path;
}

void end_process_now(int code) {
    // _exit skips exit handlers, static destructors and the flushing of stdio, so buffered output
    // is written out here first.
    std::fflush(nullptr);
    ::_exit(code);
}

Result<ProgramOutput> run_program(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
    if (argv.empty() || !argv[0].starts_with('/'))
        return Error("cannot run " + (argv.empty() ? std::string() : argv[0]) + ": not an absolute path",
                     ErrorKind::invalid_input);
    Pipe out, err;
    VK_TRY(open_pipe(out));
    VK_TRY(open_pipe(err));

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out.write_end.get(), 1);
    posix_spawn_file_actions_adddup2(&actions, err.write_end.get(), 2);
    std::vector<char*> args;
    // The pointers lead into argv's own strings, which stay untouched until the spawn has
    // returned.
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    // posix_spawn returns the error number itself, so errno is not consulted.
    int spawned = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return os_error("cannot run " + argv[0], spawned);
    // The parent must drop its write ends, or its reads would never see end of file after the
    // child exits.
    out.write_end.reset();
    err.write_end.reset();

    ProgramOutput output;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    pollfd fds[2] = {{out.read_end.get(), POLLIN, 0}, {err.read_end.get(), POLLIN, 0}};
    std::string* sinks[2] = {&output.out, &output.err};
    int open_streams = 2;
    while (open_streams > 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                          std::chrono::steady_clock::now());
        // Less than a whole millisecond left rounds down to 0 and counts as over. The check also
        // keeps a negative timeout from poll, which would wait without limit.
        if (left.count() <= 0) {
            kill_and_reap(pid);
            return overran(argv[0]);
        }
        int ready = ::poll(fds, 2, static_cast<int>(left.count()));
        if (ready < 0 && errno != EINTR) {
            int saved = errno;
            kill_and_reap(pid);
            return os_error("cannot wait for " + argv[0], saved);
        }
        // After a timeout or an interrupted poll, ready is not positive and revents is not looked
        // at; the outer loop then works out the time left anew.
        for (int i = 0; i < 2 && ready > 0; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buffer[4096];
            ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                // poll passes over entries with a negative descriptor, so a finished stream no
                // longer wakes the loop.
                fds[i].fd = -1;
                --open_streams;
                continue;
            }
            // With 1048000 bytes stored, room is 576, and the rest of a 4096-byte read is
            // discarded.
            std::size_t room = k_output_limit - std::min(k_output_limit, sinks[i]->size());
            sinks[i]->append(buffer, std::min(room, static_cast<std::size_t>(n)));
        }
    }
    // A program can close both streams and keep running, so the exit is awaited under the same
    // deadline.
    std::optional<int> code = reap_by(pid, deadline);
    if (!code) return overran(argv[0]);
    output.exit_code = *code;
    return output;
}

}  // namespace veskaloom::platform
