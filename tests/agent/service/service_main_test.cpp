// The service mains without systemd: each runs in a child process whose notify socket is the
// test's own, with a stand-in agent or engine, and is stopped by a real SIGTERM.

#include "agent/service/service_main.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "agent/service/boost_engine.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

namespace veskaloom::service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The socket that systemd would listen on: the reports of one service.
class NotifySocket {
public:
    explicit NotifySocket(const fs::path& path) : path_(path) {
        socket_.reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        if (::bind(socket_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
            ADD_FAILURE() << "cannot bind " << path;
    }

    const fs::path& path() const { return path_; }

    // The next report, or "nothing" when none comes in time.
    std::string next(std::chrono::milliseconds limit = 10s) {
        pollfd ready{socket_.get(), POLLIN, 0};
        if (::poll(&ready, 1, static_cast<int>(limit.count())) <= 0) return "nothing";
        char buffer[512];
        const ssize_t n = ::recv(socket_.get(), buffer, sizeof buffer, 0);
        return n < 0 ? "error" : std::string(buffer, static_cast<std::size_t>(n));
    }

private:
    fs::path path_;
    platform::UniqueFd socket_;
};

// Runs `main` in a child process as a service would run: termination requests blocked before
// anything else, the notifier taken from NOTIFY_SOCKET. The child's exit code is 0 when the
// main succeeded, 1 when it failed.
template <typename Main>
test::ChildProcess service_process(const NotifySocket& notify, Main main, bool stop_at_once = false) {
    return test::ChildProcess([&notify, main, stop_at_once] {
        const platform::TerminationRequests stops = platform::TerminationRequests::block();
        if (stop_at_once) ::raise(SIGTERM);
        ::setenv("NOTIFY_SOCKET", notify.path().c_str(), 1);
        Result<platform::ServiceNotifier> notifier = platform::ServiceNotifier::from_environment();
        if (!notifier || std::getenv("NOTIFY_SOCKET") != nullptr) return 3;
        return main(*notifier, stops) ? 0 : 1;
    });
}

// A stand-in agent that runs until its host stops it.
Result<void> until_stopped(const cli::RunArgs&, platform::AgentPaths, config::Config,
                           runtime::HostOptions host) {
    while (!host.stop->try_recv() && !host.stop->is_closed()) std::this_thread::sleep_for(5ms);
    return {};
}

class ServiceMain : public ::testing::Test {
protected:
    platform::AgentPaths paths() const { return platform::paths_in_dir(dir_.path()); }
    std::string log() const { return test::read_text(dir_ / "state/logs/veskaloom.log"); }
    std::string boost_log() const { return test::read_text(dir_ / "state/boost/boost.log"); }

    test::TempDir dir_;
    NotifySocket notify_{dir_ / "notify"};
};

TEST_F(ServiceMain, AgentServiceReportsItsStatesAndStopsOnTerminate) {
    test::ChildProcess service = service_process(notify_, [&](const auto& notifier, const auto& stops) {
        return agent_service_main(notifier, stops, paths(), 4242, until_stopped);
    });
    EXPECT_EQ(notify_.next(), "STATUS=starting");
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
    EXPECT_EQ(notify_.next(), "READY=1\nSTATUS=running");
    EXPECT_EQ(service.wait(), 1) << "so that systemd starts it again";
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
                                      std::this_thread::sleep_for(30s);
                                      return {};
                                  });
    });
    EXPECT_EQ(notify_.next(), "STATUS=starting");
    EXPECT_EQ(notify_.next(), "READY=1\nSTATUS=running");
    const auto stopped_at = Clock::now();
    ::kill(service.pid(), SIGTERM);
    EXPECT_EQ(notify_.next(), "STOPPING=1\nSTATUS=stopping");
    EXPECT_EQ(service.wait(20s), 0);
    EXPECT_LT(Clock::now() - stopped_at, 10s) << "the process does not wait for the agent";
}

// A stand-in engine that runs until its stop signal fires and says what it was given.
Result<void> engine_until_stopped(const BoostSettings& settings, runtime::StopSignal stop) {
    if (settings.adapter_name != "Veskaloom boost routing" || settings.tcp_buffer_budget != 72u << 20 ||
        settings.probe_port)
        return Error("unexpected settings");
    while (!stop.try_recv() && !stop.is_closed()) std::this_thread::sleep_for(5ms);
    return {};
}

TEST_F(ServiceMain, BoostServiceRunsTheEngineUntilTerminated) {
    fs::create_directories(dir_ / "state/boost");
    test::ChildProcess service = service_process(notify_, [&](const auto& notifier, const auto& stops) {
        return boost_service_main(notifier, stops, paths(), engine_until_stopped);
    });
    EXPECT_EQ(notify_.next(), "READY=1\nSTATUS=running");
    ::kill(service.pid(), SIGTERM);
    EXPECT_EQ(notify_.next(), "STOPPING=1\nSTATUS=stopping");
    EXPECT_EQ(service.wait(), 0);
    EXPECT_TRUE(fs::exists(dir_ / "state/boost/boost.log"));
}

TEST_F(ServiceMain, BoostServiceFailsWhenItsEngineOrItsSettingsFail) {
    fs::create_directories(dir_ / "state/boost");
    test::ChildProcess engine_fails = service_process(notify_, [&](const auto& notifier, const auto& stops) {
        return boost_service_main(notifier, stops, paths(), run_boost_engine);
    });
    EXPECT_EQ(notify_.next(), "READY=1\nSTATUS=running");
    EXPECT_EQ(engine_fails.wait(), 1);
    EXPECT_NE(boost_log().find(" ERROR boost routing failed: boost routing is not built yet"),
              std::string::npos)
        << boost_log();

    test::write_text(dir_ / "agent.toml", "[poplist]\ntrusted_keys = [\"not a key\"]\n");
    test::ChildProcess settings_fail = service_process(notify_, [&](const auto& notifier, const auto& stops) {
        return boost_service_main(notifier, stops, paths(), engine_until_stopped);
    });
    EXPECT_EQ(notify_.next(), "READY=1\nSTATUS=running");
    EXPECT_EQ(settings_fail.wait(), 1);
    EXPECT_NE(boost_log().find(" ERROR boost routing failed: PoP list key `not a key`"), std::string::npos)
        << boost_log();
}

}  // namespace
}  // namespace veskaloom::service
