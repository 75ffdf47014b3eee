// Service control against a real systemd, booted in a throw-away container.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/process.hpp"
#include "platform/service.hpp"
#include "testkit/systemd_container.hpp"
#include "testkit/temp_dir.hpp"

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

// Success and failure both come out as one line of text, so an outcome can be written down now and
// compared later with the exact wording a user would see.
std::string text_of(const Result<void>& result) { return result ? "ok" : result.error().to_string(); }

// What the service's main process runs, as its command name.
std::string process_of(const std::string& service) {
    // An empty answer means that the service has no main process, which holds for a stopped
    // service as well as for one that does not exist.
    const std::optional<i64> pid = service_main_pid(service);
    if (!pid) return "no process";
    std::ifstream comm("/proc/" + std::to_string(*pid) + "/comm");
    std::string name;
    std::getline(comm, name);
    return "the process of " + name;
}

using ServiceControl = test::SystemdTest;

// The steps collect their outcomes in one string instead of asserting on the spot, so the single
// comparison at the end checks the texts and their order together. Adding, dropping or moving a
// step means changing the expected text at the same place.
TEST_F(ServiceControl, QueryStartStopAndWaitAgainstSystemd) {
    const std::string name = "vk-test-" + std::to_string(::getpid());
    const std::string slow = name + "-slow";
    write_unit(container_->root(), name, "");
    // Stopping this unit takes 60 s, and systemd allows it 90 s, so it stays between running and
    // stopped far longer than the 1 s for which the test waits later.
    write_unit(container_->root(), slow, "ExecStop=/usr/bin/sleep 60\nTimeoutStopSec=90\n");

    const std::string report = inside(
        [&] {
            std::string seen;
            auto note = [&](std::string text) { seen += text + "\n"; };
            note(std::string(service_state_name(query_service_state(name + "-missing"))));
            note(text_of(connect_service_manager()));
            note(std::string(service_state_name(query_service_state(name))));
            // Stopping a service that is not running succeeds, and so does the second start of a
            // running one further down: both calls ask for a state rather than for a change.
            note(text_of(stop_service(name)));
            note(text_of(start_service(name)));
            // The wait comes before the process is looked up, because only a service that has
            // reached Running is sure to have its main process.
            note(text_of(wait_service_state(name, ServiceState::Running, 15)));
            note(process_of(name));
            note(text_of(start_service(name)));
            note(std::string(service_state_name(query_service_state(name))));
            note(text_of(stop_service(name)));
            note(text_of(wait_service_state(name, ServiceState::Stopped, 15)));
            note(process_of(name));
            note(process_of(name + "-missing"));
            note(text_of(start_service(name + "-missing")));
            // No unit of this name was written, so the stop fails. The error text names the
            // product and not the unit, which is why it equals the one for the missing service
            // above.
            note(text_of(stop_service(k_boost_service)));
            note(text_of(start_service(slow)));
            note(text_of(wait_service_state(slow, ServiceState::Running, 15)));
            // The expected "ok" here is followed by a wait that still finds Changing, so a
            // successful stop means that systemd took the request, not that the service has ended.
            note(text_of(stop_service(slow)));
            note(text_of(wait_service_state(slow, ServiceState::Stopped, 1)));
            (void)run_program({"/bin/systemctl", "kill", "--signal=SIGKILL", "--", slow}, 10s);
            // This has to be the last step, as the process cannot become root again. The group
            // goes first because a process that has given up root may no longer change it. If
            // either call fails, the line is absent from the report and the comparison fails.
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

std::string file_or_missing(const fs::path& path) {
    std::ifstream in(path);
    if (!in) return "missing";
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Follows one unit through its life: absent, created, refused a second time, changed, given a
// controller, and removed. Each step builds on the state left by the one before.
TEST_F(ServiceControl, UnitsAreCreatedChangedAndRemovedWithWhoMayControlThem) {
    const std::string name = "vk-unit-" + std::to_string(::getpid());
    // The [Install] section gives systemd a target to enable the unit for; the report expects the
    // new unit to be enabled but not started.
    const std::string unit =
        "[Service]\nExecStart=/usr/bin/sleep infinity\n[Install]\nWantedBy=multi-user.target\n";
    const std::string report = inside(
        [&] {
            std::string seen;
            auto note = [&](std::string text) { seen += text + "\n"; };
            auto enabled = [&] {
                // Only the first line of the output is kept. Without a line break, find gives npos
                // and substr returns the whole text; a command that could not be run gives "?".
                auto run = run_program({"/bin/systemctl", "is-enabled", "--", name + ".service"}, 10s);
                return run ? run->out.substr(0, run->out.find('\n')) : "?";
            };
            Result<ServiceUnit> missing = open_service(name);
            note(missing ? "opened" : missing.error().to_string());
            Result<ServiceUnit> created = create_service(name, unit);
            // Returning the error in place of the report ends the steps early and still shows the
            // cause, since the comparison outside prints the text it got.
            if (!created) return created.error().to_string();
            note(std::string(service_state_name(query_service_state(name))) + " " + enabled());
            // The text differs from the first unit's on purpose: if the refused call had written
            // anything, the comparison with the old text below would say "replaced".
            Result<ServiceUnit> twice = create_service(name, "[Service]\n");
            note(twice ? "made twice" : twice.error().to_string());
            note(file_or_missing(service_unit_path(name)) == unit ? "kept" : "replaced");

            Result<ServiceUnit> opened = open_service(name);
            if (!opened) return opened.error().to_string();
            note(text_of(opened->change(unit + "# changed\n")));
            note(file_or_missing(service_unit_path(name)).ends_with("# changed\n") ? "changed" : "unchanged");

            note(text_of(set_service_controller(name, 0)));
            const std::string rule = file_or_missing("/etc/polkit-1/rules.d/50-" + name + ".rules");
            // The rule names the user by name although the call was given the number 0. If the
            // name is not found, the whole rule goes into the report, so the failure shows what
            // was written.
            note(rule.find("subject.user === \"root\"") != std::string::npos ? "rule for root" : rule);
            note(text_of(set_service_controller(name, 4299)));
            // Passing no user takes the rule file away, so the next line of the report is
            // "missing".
            note(text_of(set_service_controller(name, std::nullopt)));
            note(file_or_missing("/etc/polkit-1/rules.d/50-" + name + ".rules"));

            note(text_of(opened->remove()));
            note(std::string(service_state_name(query_service_state(name))) + " " +
                 file_or_missing(service_unit_path(name)));
            return seen;
        },
        90s);

    EXPECT_EQ(report,
              "No such file or directory (os error 2)\n"
              "Stopped enabled\n"
              "File exists (os error 17)\n"
              "kept\n"
              "ok\n"
              "changed\n"
              "ok\n"
              "rule for root\n"
              "no user with id 4299\n"
              "ok\n"
              "missing\n"
              "ok\n"
              "NotInstalled missing\n");
}

}  // namespace
}  // namespace veskaloom::platform
