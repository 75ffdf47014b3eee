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
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/temp_dir.hpp"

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
    SpawnedProgram(const SpawnedProgram&) = delete;
    SpawnedProgram& operator=(const SpawnedProgram&) = delete;
    ~SpawnedProgram() { (void)terminate(); }

    // Sends SIGTERM and waits for the end, SIGKILL after 5 s: the exit code, or -1 when the
    // program did not exit by itself (or was not running).
    int terminate() {
        if (!running_) return -1;
        running_ = false;
        ::kill(pid_, SIGTERM);
        int status = 0;
        for (int waited = 0; waited < 50; ++waited) {
            if (::waitpid(pid_, &status, WNOHANG) == pid_)
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        return -1;
    }

    bool running() const { return running_; }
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

private:
    std::filesystem::path log_;
    pid_t pid_ = -1;
    bool running_ = false;
};

}  // namespace veskaloom::test
