#pragma once
// Another program run as a real counterpart (haproxy, go-mmproxy, a game server): started with
// its arguments in a working folder, standard output and error into one log file, ended with
// SIGTERM (then SIGKILL) when the test is done with it.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "testkit/temp_dir.hpp"

extern char** environ;

namespace veskaloom::test {

class SpawnedProgram {
public:
    SpawnedProgram(std::vector<std::string> arguments, std::filesystem::path log,
                   const std::filesystem::path& folder = std::filesystem::temp_directory_path())
        : log_(std::move(log)) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
        std::vector<char*> argv;
        for (std::string& argument : arguments) argv.push_back(argument.data());
        argv.push_back(nullptr);
        running_ = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) == 0;
        posix_spawn_file_actions_destroy(&actions);
    }
    SpawnedProgram(SpawnedProgram&& other) noexcept
        : log_(std::move(other.log_)), pid_(other.pid_), running_(std::exchange(other.running_, false)) {}
    SpawnedProgram& operator=(SpawnedProgram&&) = delete;
    ~SpawnedProgram() { (void)terminate(); }

    // Sends SIGTERM and waits for the end, SIGKILL after 5 s (see wait).
    int terminate() { return stop(SIGTERM, std::chrono::seconds(5)); }

    bool running() const { return running_; }
    pid_t pid() const { return pid_; }

    // Sends `signal` and waits up to `limit` for the program to end (see wait).
    int stop(int signal, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        if (running_) ::kill(pid_, signal);
        return wait(limit);
    }
    // Waits up to `limit` for the program to end: its exit code, 128 plus the signal that ended
    // it, or -1 when it is still running (it is then killed).
    int wait(std::chrono::milliseconds limit) {
        if (!running_) return -1;
        const auto end = std::chrono::steady_clock::now() + limit;
        int status = 0;
        while (::waitpid(pid_, &status, WNOHANG) != pid_) {
            if (std::chrono::steady_clock::now() > end) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, nullptr, 0);
                running_ = false;
                return -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        running_ = false;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    std::string log() const { return read_text(log_); }
    // Waits until the log holds `text`; false after `limit`.
    bool wait_for_log(std::string_view text,
                      std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (log().find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return true;
    }

    // The exit code once the program has ended by itself; nothing when it still runs after
    // `limit` or was ended by a signal.
    std::optional<int> wait_exit(std::chrono::milliseconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (running_) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                running_ = false;
                if (WIFEXITED(status)) return WEXITSTATUS(status);
                return std::nullopt;
            }
            if (std::chrono::steady_clock::now() > end) return std::nullopt;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return std::nullopt;
    }

private:
    std::filesystem::path log_;
    pid_t pid_ = -1;
    bool running_ = false;
};

}  // namespace veskaloom::test
