// Service control against a real systemd, booted in a throw-away container over the host's own
// /usr. The checks run in a child process that has entered the container's mount and PID
// namespaces, so that the systemctl it spawns talks to the container's manager.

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
#include <string>
#include <thread>

#include "platform/process.hpp"
#include "platform/service.hpp"
#include "support/child_process.hpp"
#include "support/root.hpp"
#include "support/temp_dir.hpp"

namespace veskaloom::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::vector<pid_t> children_of(pid_t pid) {
    std::vector<pid_t> children;
    std::error_code ec;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::ifstream in(task.path() / "children");
        for (pid_t child; in >> child;) children.push_back(child);
    }
    return children;
}

std::string comm_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(in, name);
    return name;
}

// The container's init: the descendant of systemd-nspawn that runs systemd.
pid_t find_init(pid_t nspawn) {
    std::vector<pid_t> pending{nspawn};
    while (!pending.empty()) {
        pid_t pid = pending.back();
        pending.pop_back();
        if (pid != nspawn && comm_of(pid) == "systemd") return pid;
        for (pid_t child : children_of(pid)) pending.push_back(child);
    }
    return 0;
}

class Container {
public:
    // Boots the container; init() stays 0 when that is not possible here.
    Container(const fs::path& log) {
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
    Container(const Container&) = delete;
    Container& operator=(const Container&) = delete;
    ~Container() {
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
    fs::path root() const { return "/proc/" + std::to_string(init_) + "/root"; }

    // Runs `body` in a child inside the container's mount and PID namespaces and returns what
    // it reported, or a description of how the child failed.
    std::string run_inside(const std::function<std::string()>& body, std::chrono::seconds limit) {
        return test::output_of_child(
            [&] {
                const int mnt = ::open((proc() + "/ns/mnt").c_str(), O_RDONLY);
                const int pid = ::open((proc() + "/ns/pid").c_str(), O_RDONLY);
                if (::setns(pid, CLONE_NEWPID) != 0 || ::setns(mnt, CLONE_NEWNS) != 0)
                    return std::string("cannot enter the container");
                return body();
            },
            limit);
    }

private:
    std::string proc() const { return "/proc/" + std::to_string(init_); }

    pid_t nspawn_ = 0;
    pid_t init_ = 0;
};

void write_unit(const fs::path& root, const std::string& name, const std::string& service) {
    fs::create_directories(root / "etc/systemd/system");
    std::ofstream(root / "etc/systemd/system" / (name + ".service"))
        << "[Service]\nExecStart=/usr/bin/sleep infinity\n"
        << service;
}

// Lets systemd finish booting, so that start jobs are not held behind the boot transaction.
std::string wait_for_boot() {
    for (auto deadline = Clock::now() + 60s; Clock::now() < deadline;) {
        auto state = run_program({"/bin/systemctl", "is-system-running"}, 10s);
        if (state && (state->out.starts_with("running") || state->out.starts_with("degraded"))) return {};
        std::this_thread::sleep_for(200ms);
    }
    return "systemd did not finish booting";
}

std::string text_of(const Result<void>& result) { return result ? "ok" : result.error().to_string(); }

// What the service's main process runs, as its command name.
std::string process_of(const std::string& service) {
    const std::optional<i64> pid = service_main_pid(service);
    if (!pid) return "no process";
    std::ifstream comm("/proc/" + std::to_string(*pid) + "/comm");
    std::string name;
    std::getline(comm, name);
    return "the process of " + name;
}

TEST(ServiceControl, QueryStartStopAndWaitAgainstSystemd) {
    VK_REQUIRE_ROOT("to boot a container");
    test::TempDir dir;
    Container container(dir / "nspawn.log");
    if (container.init() == 0)
        VK_SKIP_ROOT_TEST("systemd-nspawn cannot boot here: " << test::read_text(dir / "nspawn.log"));

    const std::string name = "vk-test-" + std::to_string(::getpid());
    const std::string slow = name + "-slow";
    write_unit(container.root(), name, "");
    write_unit(container.root(), slow, "ExecStop=/usr/bin/sleep 60\nTimeoutStopSec=90\n");

    const std::string report = container.run_inside(
        [&] {
            if (std::string failure = wait_for_boot(); !failure.empty()) return failure;
            std::string seen;
            auto note = [&](std::string text) { seen += text + "\n"; };
            note(std::string(service_state_name(query_service_state(name + "-missing"))));
            note(text_of(connect_service_manager()));
            note(std::string(service_state_name(query_service_state(name))));
            note(text_of(stop_service(name)));
            note(text_of(start_service(name)));
            note(text_of(wait_service_state(name, ServiceState::Running, 15)));
            note(process_of(name));
            note(text_of(start_service(name)));
            note(std::string(service_state_name(query_service_state(name))));
            note(text_of(stop_service(name)));
            note(text_of(wait_service_state(name, ServiceState::Stopped, 15)));
            note(process_of(name));
            note(process_of(name + "-missing"));
            note(text_of(start_service(name + "-missing")));
            note(text_of(stop_service(k_boost_service)));
            note(text_of(start_service(slow)));
            note(text_of(wait_service_state(slow, ServiceState::Running, 15)));
            note(text_of(stop_service(slow)));
            note(text_of(wait_service_state(slow, ServiceState::Stopped, 1)));
            (void)run_program({"/bin/systemctl", "kill", "--signal=SIGKILL", "--", slow}, 10s);
            if (::setgid(65534) == 0 && ::setuid(65534) == 0) note(text_of(stop_service(name)));
            return seen;
        },
        90s);

    EXPECT_EQ(report,
              "NotInstalled\n"
              "ok\n"
              "Stopped\n"
              "ok\n"
              "ok\n"
              "ok\n"
              "the process of sleep\n"
              "ok\n"
              "Running\n"
              "ok\n"
              "ok\n"
              "no process\n"
              "no process\n"
              "the Veskaloom service is not installed\n"
              "the Veskaloom service is not installed\n"
              "ok\n"
              "ok\n"
              "ok\n"
              "the " +
                  slow +
                  " service did not get to Stopped in 1 s; it is Changing\n"
                  "not allowed to stop the Veskaloom service. Only root and the user who installed "
                  "Veskaloom can do that\n");
}

}  // namespace
}  // namespace veskaloom::platform
