#pragma once
// A real systemd, booted in a throw-away container over the host's own /usr (systemd-nspawn
// with a volatile root: everything outside /usr lives in memory and goes with the container).
// Checks run in a child process that has entered the container's mount and PID namespaces, so
// that the programs it starts (systemctl among them) talk to the container's manager.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.hpp"
#include "testkit/child_process.hpp"
#include "testkit/root.hpp"
#include "testkit/temp_dir.hpp"

namespace veskaloom::test {

class SystemdContainer {
public:
    using Clock = std::chrono::steady_clock;

    // Boots the container, logging nspawn's output to `log`; init() stays 0 when that is not
    // possible here.
    explicit SystemdContainer(const std::filesystem::path& log) {
        using namespace std::chrono_literals;
        const std::string machine = "vk" + std::to_string(::getpid());
        nspawn_ = ::fork();
        if (nspawn_ == 0) {
            int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            int in = ::open("/dev/null", O_RDONLY);
            ::dup2(in, 0);
            ::dup2(out, 1);
            ::dup2(out, 2);
            ::execlp("systemd-nspawn", "systemd-nspawn", "-D", "/", "--volatile=yes", "--register=no",
                     "--keep-unit", "--console=passive", "-M", machine.c_str(), "-b", "systemd.firstboot=off",
                     static_cast<char*>(nullptr));
            ::_exit(127);
        }
        for (auto deadline = Clock::now() + 30s; init_ == 0 && Clock::now() < deadline;) {
            std::this_thread::sleep_for(50ms);
            if (::waitpid(nspawn_, nullptr, WNOHANG) == nspawn_) {
                nspawn_ = 0;
                return;
            }
            init_ = find_init(nspawn_);
        }
    }
    SystemdContainer(const SystemdContainer&) = delete;
    SystemdContainer& operator=(const SystemdContainer&) = delete;
    ~SystemdContainer() {
        using namespace std::chrono_literals;
        if (nspawn_ <= 0) return;
        ::kill(nspawn_, SIGTERM);  // nspawn shuts the container down in order
        for (auto deadline = Clock::now() + 20s; Clock::now() < deadline;) {
            if (::waitpid(nspawn_, nullptr, WNOHANG) == nspawn_) return;
            std::this_thread::sleep_for(50ms);
        }
        ::kill(nspawn_, SIGKILL);
        ::waitpid(nspawn_, nullptr, 0);
    }

    pid_t init() const { return init_; }
    // The container's root folder, as the host reaches it.
    std::filesystem::path root() const { return "/proc/" + std::to_string(init_) + "/root"; }

    // Copies a file of the host to `inside` (an absolute path in the container), making the
    // folders on the way as root with mode 0755 and keeping the file's mode.
    void copy_in(const std::filesystem::path& file, const std::filesystem::path& inside) const {
        const std::filesystem::path target = root() / inside.relative_path();
        std::filesystem::create_directories(target.parent_path());
        std::filesystem::copy_file(file, target, std::filesystem::copy_options::overwrite_existing);
    }

    // Runs `body` in a child inside the container's mount and PID namespaces and returns what
    // it reported, or a description of how the child failed.
    std::string run_inside(const std::function<std::string()>& body, std::chrono::seconds limit) const {
        return output_of_child(
            [&] {
                const int mnt = ::open((proc() + "/ns/mnt").c_str(), O_RDONLY);
                const int pid = ::open((proc() + "/ns/pid").c_str(), O_RDONLY);
                // The PID namespace holds only for the programs the body starts.
                if (::setns(pid, CLONE_NEWPID) != 0 || ::setns(mnt, CLONE_NEWNS) != 0)
                    return std::string("cannot enter the container");
                return body();
            },
            limit);
    }

private:
    static std::vector<pid_t> children_of(pid_t pid) {
        std::vector<pid_t> children;
        std::error_code ec;
        for (const auto& task :
             std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
            std::ifstream in(task.path() / "children");
            for (pid_t child; in >> child;) children.push_back(child);
        }
        return children;
    }

    static std::string comm_of(pid_t pid) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
        std::string name;
        std::getline(in, name);
        return name;
    }

    // The container's init: the descendant of systemd-nspawn that runs systemd.
    static pid_t find_init(pid_t nspawn) {
        std::vector<pid_t> pending{nspawn};
        while (!pending.empty()) {
            pid_t pid = pending.back();
            pending.pop_back();
            if (pid != nspawn && comm_of(pid) == "systemd") return pid;
            for (pid_t child : children_of(pid)) pending.push_back(child);
        }
        return 0;
    }

    std::string proc() const { return "/proc/" + std::to_string(init_); }

    pid_t nspawn_ = 0;
    pid_t init_ = 0;
};

// Inside the container: lets systemd finish booting, so that start jobs are not held behind the
// boot transaction. Empty when it did, else what went wrong.
inline std::string wait_for_boot() {
    using namespace std::chrono_literals;
    for (auto deadline = SystemdContainer::Clock::now() + 60s; SystemdContainer::Clock::now() < deadline;) {
        auto state = platform::run_program({"/bin/systemctl", "is-system-running"}, 10s);
        if (state && (state->out.starts_with("running") || state->out.starts_with("degraded"))) return {};
        std::this_thread::sleep_for(200ms);
    }
    return "systemd did not finish booting";
}

// Tests that each boot a container of their own: skipped without root, or where the container
// cannot boot.
class SystemdTest : public ::testing::Test {
protected:
    void SetUp() override {
        VK_REQUIRE_ROOT("to boot a container");
        container_.emplace(dir_ / "nspawn.log");
        if (container_->init() == 0)
            VK_SKIP_ROOT_TEST("systemd-nspawn cannot boot here: " << read_text(dir_ / "nspawn.log"));
    }

    // Runs `body` inside the container once systemd has booted, and gives its report.
    std::string inside(const std::function<std::string()>& body, std::chrono::seconds limit) const {
        return container_->run_inside(
            [&] {
                if (std::string failure = wait_for_boot(); !failure.empty()) return failure;
                return body();
            },
            limit);
    }

    TempDir dir_;
    std::optional<SystemdContainer> container_;
};

}  // namespace veskaloom::test
