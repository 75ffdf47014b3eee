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

}  // namespace veskaloom::test
