// Service control against a real systemd, booted in a throw-away container.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/process.hpp"
#include "platform/service.hpp"
#include "support/systemd_container.hpp"
#include "support/temp_dir.hpp"

namespace veskaloom::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

void write_unit(const fs::path& root, const std::string& name, const std::string& service) {
    fs::create_directories(root / "etc/systemd/system");
    std::ofstream(root / "etc/systemd/system" / (name + ".service"))
        << "[Service]\nExecStart=/usr/bin/sleep infinity\n"
        << service;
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
    if (::geteuid() != 0) GTEST_SKIP() << "booting a container needs root";
    test::TempDir dir;
    test::SystemdContainer container(dir / "nspawn.log");
    if (container.init() == 0)
        GTEST_SKIP() << "systemd-nspawn cannot boot here: " << test::read_text(dir / "nspawn.log");

    const std::string name = "vk-test-" + std::to_string(::getpid());
    const std::string slow = name + "-slow";
    write_unit(container.root(), name, "");
    write_unit(container.root(), slow, "ExecStop=/usr/bin/sleep 60\nTimeoutStopSec=90\n");

    const std::string report = container.run_inside(
        [&] {
            if (std::string failure = test::wait_for_boot(); !failure.empty()) return failure;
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
