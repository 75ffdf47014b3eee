// The service mains without systemd: each runs in a child process whose notify socket is the
// test's own, with a stand-in agent or engine, and is stopped by a real SIGTERM.

#include "agent/service/service_main.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "agent/service/boost_engine.hpp"
#include "testkit/child_process.hpp"
#include "testkit/notify_socket.hpp"
#include "testkit/root.hpp"
#include "testkit/temp_dir.hpp"

namespace veskaloom::service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using test::NotifySocket;

// Runs `main` in a child process as a service would run: termination requests blocked before
// anything else, the notifier taken from NOTIFY_SOCKET. The child's exit code is 0 when the
// main succeeded, 1 when it failed.
template <typename Main>
test::ChildProcess service_process(const NotifySocket& notify, Main main, bool stop_at_once = false) {
    // The exit code is the child's one direct result: an error that `main` returns is reduced to 1
    // here, so the tests read its text from the log file instead.
    return test::ChildProcess([&notify, main, stop_at_once] {
        // The signal mask is inherited by threads made later, so blocking comes before `main` can
        // start any. An unblocked SIGTERM would end the child by its default action, with no
        // STOPPING message and no exit code of its own.
        const platform::TerminationRequests stops = platform::TerminationRequests::block();
        // SIGTERM is blocked by now, so it stays pending instead of ending the child, and `main`
        // finds it when it first waits for a stop.
        if (stop_at_once) ::raise(SIGTERM);
        ::setenv("NOTIFY_SOCKET", notify.path().c_str(), 1);
        Result<platform::ServiceNotifier> notifier = platform::ServiceNotifier::from_environment();
        // Taking the notifier must also remove the variable, so that programs started later do not
        // inherit the socket. Code 3 is neither of the codes that the tests expect, so a broken
        // setup cannot pass for a main that failed.
        if (!notifier || std::getenv("NOTIFY_SOCKET") != nullptr) return 3;
        return main(*notifier, stops) ? 0 : 1;
    });
}

// A stand-in agent that runs until its host stops it.
Result<void> until_stopped(const cli::RunArgs&, platform::AgentPaths, config::Config,
                           runtime::HostOptions host) {
    while (!host.stop->try_recv() && !host.stop->is_closed()) std::this_thread::sleep_for(5ms);
    // A closed channel counts as a stop as well, so the loop also ends when the sending side has
    // gone without a message.
    return {};
}

class ServiceMain : public ::testing::Test {
protected:
    // The tests rely on this layout: the configuration is `agent.toml` directly in the folder, and
    // logs and boost files are under `state/`.
    platform::AgentPaths paths() const { return platform::paths_in_dir(dir_.path()); }
    // Reads what is in the file at the moment of the call, so the tests wait for the child to end
    // before they look.
    std::string log() const { return test::read_text(dir_ / "state/logs/veskaloom.log"); }
    std::string boost_log() const { return test::read_text(dir_ / "state/boost/boost.log"); }

    test::TempDir dir_;
    // Declared after `dir_` because its path lies in that folder: members are made in this order
    // and destroyed in reverse, so the folder is there for the socket's whole life.
    NotifySocket notify_{dir_ / "notify"};
};

TEST_F(ServiceMain, AgentServiceReportsItsStatesAndStopsOnTerminate) {
    test::ChildProcess service = service_process(notify_, [&](const auto& notifier, const auto& stops) {
        // The user id is optional: 4242 here, `std::nullopt` in the other agent tests.
        return agent_service_main(notifier, stops, paths(), 4242, until_stopped);
    });
    EXPECT_EQ(notify_.next(), "STATUS=starting");
    // One message can carry several lines. Waiting for this one before the kill makes sure that
    // the signal meets a service that has already reported itself running.
    EXPECT_EQ(notify_.next(), "READY=1\nSTATUS=running");
    ::kill(service.pid(), SIGTERM);
    EXPECT_EQ(notify_.next(), "STOPPING=1\nSTATUS=stopping");
    EXPECT_EQ(service.wait(), 0);
    EXPECT_TRUE(fs::exists(dir_ / "state/logs/veskaloom.log")) << "it logs to its file";
}

TEST_F(ServiceMain, AStopThatCameWhileStartingIsTakenAtTheFirstWait) {
    test::ChildProcess service = service_process(
        notify_,
        [&](const auto& notifier, const auto& stops) {
            return agent_service_main(notifier, stops, paths(), std::nullopt, until_stopped);
        },
        true);
    EXPECT_EQ(notify_.next(), "STATUS=starting");
    EXPECT_EQ(notify_.next(), "READY=1\nSTATUS=running");
    // No `kill` comes before this: the signal raised ahead of the main is enough, and it does not
    // make the main leave out the two earlier reports.
    EXPECT_EQ(notify_.next(), "STOPPING=1\nSTATUS=stopping");
    EXPECT_EQ(service.wait(), 0);
}

TEST_F(ServiceMain, AnAgentThatEndsByItselfFailsTheService) {
    test::ChildProcess service = service_process(notify_, [&](const auto& notifier, const auto& stops) {
        return agent_service_main(notifier, stops, paths(), std::nullopt,
                                  [](const cli::RunArgs&, platform::AgentPaths, config::Config,
                                     runtime::HostOptions) -> Result<void> {
                                      return Error("another Veskaloom agent is already running");
                                  });
    });
    EXPECT_EQ(notify_.next(), "STATUS=starting");
    // The agent returns its error at once, yet the main is expected to report readiness first;
    // compare the damaged configuration below, which fails before this point.
    EXPECT_EQ(notify_.next(), "READY=1\nSTATUS=running");
    EXPECT_EQ(service.wait(), 1) << "so that systemd starts it again";
    // Asked after the child has ended, so no late message can slip past the 100 ms limit. STOPPING
    // is absent because nobody requested a stop.
    EXPECT_EQ(notify_.next(100ms), "nothing");
    EXPECT_NE(log().find(" ERROR the agent stopped: another Veskaloom agent is already running"),
              std::string::npos)
        << log();
}

TEST_F(ServiceMain, AnAgentThatCannotStartFailsTheServiceWithTheReasonInItsLog) {
    test::write_text(dir_ / "agent.toml", "[l4]\nudp_idle_secs = = 5\n");
    test::ChildProcess service = service_process(notify_, [&](const auto& notifier, const auto& stops) {
        return agent_service_main(notifier, stops, paths(), std::nullopt, until_stopped);
    });
    EXPECT_EQ(notify_.next(), "STATUS=starting");
    EXPECT_EQ(service.wait(), 1);
    EXPECT_EQ(notify_.next(100ms), "nothing") << "it never reported that it runs";
    // Compares just the beginning of the message, which leaves the parser free in how it describes
    // the mistake.
    EXPECT_NE(log().find(" ERROR cannot start: The config file " + (dir_ / "agent.toml").string() +
                         " has a mistake"),
              std::string::npos)
        << log();
}

TEST_F(ServiceMain, AnAgentThatDoesNotStopInTimeIsLeftAndTheProcessEnds) {
    test::ChildProcess service = service_process(notify_, [&](const auto& notifier, const auto& stops) {
        return agent_service_main(notifier, stops, paths(), std::nullopt,
                                  [](const cli::RunArgs&, platform::AgentPaths, config::Config,
                                     runtime::HostOptions) -> Result<void> {
                                      // Ignores its stop signal and outlasts both limits below, so
                                      // a main that joined the agent's thread would fail the test.
                                      std::this_thread::sleep_for(30s);
                                      return {};
                                  });
    });
    EXPECT_EQ(notify_.next(), "STATUS=starting");
    EXPECT_EQ(notify_.next(), "READY=1\nSTATUS=running");
    const auto stopped_at = Clock::now();
    ::kill(service.pid(), SIGTERM);
    EXPECT_EQ(notify_.next(), "STOPPING=1\nSTATUS=stopping");
    // Leaving the agent behind still counts as a requested stop, hence 0. The 20 s keep a hanging
    // child from blocking the test; the tighter bound comes next.
    EXPECT_EQ(service.wait(20s), 0);
    // 10 s is well under the agent's 30 s sleep, and also under the 15 s that the unit's
    // TimeoutStopSec grants before systemd kills the process.
    EXPECT_LT(Clock::now() - stopped_at, 10s) << "the process does not wait for the agent";
}

// A stand-in engine that runs until its stop signal fires and says what it was given.
Result<void> engine_until_stopped(const BoostSettings& settings, BoostStopSignal stop) {
    // A failed expectation in the child would not reach the parent's test result, so a mismatch is
    // returned as an error and shows as exit code 1. The budget is 72 * 1048576 = 75497472 bytes,
    // and no probe port may be set.
    if (settings.adapter.display_name != "Veskaloom boost routing" ||
        settings.tcp_buffer_budget != 72u << 20 || settings.probe_port)
        return Error("unexpected settings");
    while (!stop.try_recv() && !stop.is_closed()) std::this_thread::sleep_for(5ms);
    return {};
}

// A stand-in engine that cannot start.
Result<void> engine_that_fails(const BoostSettings&, BoostStopSignal) {
    // The context goes in front of the cause: the log reads `cannot open a UDP socket: no more
    // sockets`.
    return Error("no more sockets").context("cannot open a UDP socket");
}

TEST_F(ServiceMain, BoostServiceRunsTheEngineUntilTerminated) {
    VK_REQUIRE_ROOT("to own the boost settings' folder as root");
    fs::create_directories(dir_ / "state/boost");
    test::ChildProcess service = service_process(notify_, [&](const auto& notifier, const auto& stops) {
        return boost_service_main(notifier, stops, paths(), engine_until_stopped);
    });
    // Unlike the agent's main, this one sends no `STATUS=starting` first.
    EXPECT_EQ(notify_.next(), "READY=1\nSTATUS=running");
    ::kill(service.pid(), SIGTERM);
    EXPECT_EQ(notify_.next(), "STOPPING=1\nSTATUS=stopping");
    EXPECT_EQ(service.wait(), 0);
    EXPECT_TRUE(fs::exists(dir_ / "state/boost/boost.log"));
}

TEST_F(ServiceMain, BoostServiceFailsWhenItsEngineOrItsSettingsFail) {
    VK_REQUIRE_ROOT("to own the boost settings' folder as root");
    fs::create_directories(dir_ / "state/boost");
    test::ChildProcess engine_fails = service_process(notify_, [&](const auto& notifier, const auto& stops) {
        return boost_service_main(notifier, stops, paths(), engine_that_fails);
    });
    EXPECT_EQ(notify_.next(), "READY=1\nSTATUS=running");
    EXPECT_EQ(engine_fails.wait(), 1);
    EXPECT_NE(boost_log().find(" ERROR boost routing failed: cannot open a UDP socket: no more sockets"),
              std::string::npos)
        << boost_log();

    // The first child has ended and its one message has been read, so the next message on the
    // shared socket comes from the second child.
    test::write_text(dir_ / "agent.toml", "[poplist]\ntrusted_keys = [\"not a key\"]\n");
    test::ChildProcess settings_fail = service_process(notify_, [&](const auto& notifier, const auto& stops) {
        return boost_service_main(notifier, stops, paths(), engine_until_stopped);
    });
    EXPECT_EQ(notify_.next(), "READY=1\nSTATUS=running");
    EXPECT_EQ(settings_fail.wait(), 1);
    // The log may still hold the first child's failure, so the check looks for words that only the
    // bad key can cause.
    EXPECT_NE(boost_log().find(" ERROR boost routing failed: PoP list key `not a key`"), std::string::npos)
        << boost_log();
}

}  // namespace
}  // namespace veskaloom::service
