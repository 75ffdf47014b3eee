#pragma once
// A function run in a forked child process, for tests that act as another user or inside a
// network namespace of their own. The child ends with the function's result as its exit code.

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "platform/unique_fd.hpp"

namespace veskaloom::test {

class ChildProcess {
public:
    template <typename Body>
    explicit ChildProcess(Body&& body) {
        std::fflush(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            int code = 120;
            try {
                code = std::forward<Body>(body)();
            } catch (const std::exception& error) {
                std::fprintf(stderr, "child: %s\n", error.what());
            }
            std::fflush(nullptr);
            ::_exit(code);
        }
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess() {
        if (running()) kill();
    }

    pid_t pid() const { return pid_; }
    bool running() const { return pid_ > 0 && !reaped_; }

    // The child's exit code; -1 when it died of a signal or had to be killed after `limit`.
    int wait(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        const platform::UniqueFd watch(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));
        pollfd exit_watch{watch.get(), POLLIN, 0};
        const bool ended = watch && ::poll(&exit_watch, 1, static_cast<int>(limit.count())) > 0;
        if (!ended) ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        reaped_ = true;
        return ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    void kill() {
        ::kill(pid_, SIGKILL);
        wait();
    }

private:
    pid_t pid_ = -1;
    bool reaped_ = false;
};

// Runs `body` in a child process and gives the text it returned (at most a pipe's worth).
// A child still running after `limit` is killed: the text is then "timed out: " followed by
// what it had written.
inline std::string output_of_child(const std::function<std::string()>& body,
                                   std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    int ends[2];
    if (::pipe(ends) != 0) return "no pipe";
    platform::UniqueFd from_child(ends[0]);
    platform::UniqueFd to_parent(ends[1]);
    ChildProcess child([&] {
        const std::string text = body();
        const ssize_t written = ::write(to_parent.get(), text.data(), text.size());
        return written == static_cast<ssize_t>(text.size()) ? 0 : 1;
    });
    to_parent.reset();
    std::string text = child.wait(limit) < 0 ? "timed out: " : "";
    char buffer[4096];
    ::fcntl(from_child.get(), F_SETFL, O_NONBLOCK);
    for (ssize_t n; (n = ::read(from_child.get(), buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<std::size_t>(n));
    return text;
}

// Drops every privilege of the calling (child) process and becomes `uid`:`gid`.
inline bool become_user(uid_t uid, gid_t gid) {
    return ::setgroups(0, nullptr) == 0 && ::setresgid(gid, gid, gid) == 0 && ::setresuid(uid, uid, uid) == 0;
}

// User ids that no account on the machine has, distinct per test process.
inline uid_t spare_user_id(unsigned offset) {
    return 700000 + static_cast<uid_t>(::getpid() % 100000) * 4 + offset;
}

// Runs the program `argv` as the user (and group) `uid`: "exit N: " followed by what it wrote
// to standard error.
inline std::string error_output_as_user(uid_t uid, std::vector<std::string> argv) {
    return output_of_child([&] {
        int pipe_ends[2];
        if (::pipe(pipe_ends) != 0) return std::string("no pipe");
        std::vector<char*> arguments;
        for (std::string& argument : argv) arguments.push_back(argument.data());
        arguments.push_back(nullptr);
        const pid_t program = ::fork();
        if (program == 0) {
            ::dup2(pipe_ends[1], STDERR_FILENO);
            if (!become_user(uid, uid)) ::_exit(120);
            ::execv(arguments[0], arguments.data());
            ::_exit(121);
        }
        ::close(pipe_ends[1]);
        std::string text;
        char buffer[512];
        for (ssize_t n; (n = ::read(pipe_ends[0], buffer, sizeof buffer)) > 0;)
            text.append(buffer, static_cast<std::size_t>(n));
        ::close(pipe_ends[0]);
        int status = 0;
        ::waitpid(program, &status, 0);
        return "exit " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) + ": " + text;
    });
}

}  // namespace veskaloom::test
