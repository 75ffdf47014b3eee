/*
 * Starts an agent host with a runner chosen by the test, which the host runs on a thread of its
 * own in place of the real agent. The runner notes what it was given and how it was told to end in
 * a shared Seen, which the test thread reads. A test then polls for the end message, stops the
 * host or drops it, and checks whether the thread was joined or left running. The last test passes
 * no runner and goes through the real start path.
 */
#include "agent/host/agent_host.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "platform/file_lock.hpp"
#include "testkit/log_capture.hpp"
#include "testkit/temp_dir.hpp"

namespace veskaloom::host {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// What the agent's thread saw of its start, and how its stand-in ended.
struct Seen {
    std::atomic<bool> started = false;
    std::atomic<bool> stop_requested = false;
    std::atomic<bool> stop_sender_gone = false;
    std::atomic<bool> release = false;  // lets a stand-in that ignores the stop end
    std::atomic<bool> ended = false;
    // These three are not atomic. The runner writes them before it sets `started`, and a test
    // reads them after it has seen `started`, which makes the reads well ordered.
    bool empty_args = false;
    bool without_pops = false;
    std::optional<platform::UserId> pipe_user;
};

// Stand-ins for the agent, for what only the host does with it. Each takes the options the
// host gives, as run_agent would.
AgentRunner obeying_stop(std::shared_ptr<Seen> seen) {
    // The runner holds its own share of Seen, so the flags stay valid even when its thread
    // outlives the host.
    return
        [seen](const cli::RunArgs& args, platform::AgentPaths, config::Config, runtime::HostOptions options) {
            seen->empty_args = args == cli::RunArgs{};
            seen->without_pops = options.start_without_pops;
            seen->pipe_user = options.pipe_user;
            seen->started = true;
            for (;; std::this_thread::sleep_for(5ms)) {
                // A stop that was sent and a channel that was closed are noted apart:
                // stop_agent_host sends a stop, while dropping the host just closes the channel.
                if (options.stop->try_recv()) {
                    seen->stop_requested = true;
                    break;
                }
                if (options.stop->is_closed()) {
                    seen->stop_sender_gone = true;
                    break;
                }
            }
            seen->ended = true;
            return Result<void>();
        };
}

AgentRunner ignoring_stop(std::shared_ptr<Seen> seen) {
    // The options are not looked at, so neither a stop nor a closed channel ends this runner. It
    // runs until the test sets `release`.
    return [seen](const cli::RunArgs&, platform::AgentPaths, config::Config, runtime::HostOptions) {
        seen->started = true;
        while (!seen->release) std::this_thread::sleep_for(5ms);
        seen->ended = true;
        return Result<void>();
    };
}

AgentRunner ending_with(Result<void> end) {
    return [end](const cli::RunArgs&, platform::AgentPaths, config::Config, runtime::HostOptions) {
        return end;
    };
}

AgentRunner throwing() {
    return [](const cli::RunArgs&, platform::AgentPaths, config::Config,
              runtime::HostOptions) -> Result<void> { throw std::runtime_error("boom"); };
}

// The end message, waiting for it a while.
std::optional<std::string> end_of(AgentHost& host) {
    // Polls every 5 ms for up to 20 s. An empty result means that no message came in that time.
    for (auto deadline = Clock::now() + 20s; Clock::now() < deadline; std::this_thread::sleep_for(5ms))
        if (std::optional<std::string> message = poll_agent_host(host)) return message;
    return std::nullopt;
}

void wait_until(const std::atomic<bool>& flag) {
    for (auto deadline = Clock::now() + 20s; !flag && Clock::now() < deadline;)
        std::this_thread::sleep_for(5ms);
    // A fatal assertion in a helper leaves the helper and not the test that called it, so the test
    // goes on with its own checks after a failure here.
    ASSERT_TRUE(flag);
}

class Host : public ::testing::Test {
protected:
    Result<AgentHost> start(AgentRunner runner, std::optional<platform::UserId> pipe_user = std::nullopt) {
        return start_agent_host(paths_, pipe_user, std::move(runner));
    }

    test::TempDir dir_;
    // Initialised from dir_, so it has to be declared after it.
    platform::AgentPaths paths_ = platform::paths_in_dir(dir_.path());
    std::shared_ptr<Seen> seen_ = std::make_shared<Seen>();
};

TEST_F(Host, RunsTheAgentWithoutOptionsAndAllowedToStartWithoutPops) {
    Result<AgentHost> host = start(obeying_stop(seen_), 1234);
    ASSERT_TRUE(host) << host.error().to_string();
    wait_until(seen_->started);
    EXPECT_TRUE(seen_->empty_args);
    EXPECT_TRUE(seen_->without_pops);
    EXPECT_EQ(seen_->pipe_user, 1234u);
    // No message means that the agent is still running.
    EXPECT_EQ(poll_agent_host(*host), std::nullopt) << "running";

    const auto asked = Clock::now();
    // The result tells whether the thread was left behind: false means it was joined, true that it
    // was detached. A joined thread has finished, so `ended` can be checked right away without
    // waiting.
    EXPECT_FALSE(stop_agent_host(std::move(*host))) << "joined";
    EXPECT_LT(Clock::now() - asked, 1s);
    EXPECT_TRUE(seen_->stop_requested);
    EXPECT_TRUE(seen_->ended);
}

TEST_F(Host, AnAgentThatDoesNotStopIsLeftRunningAfterAboutTwoAndAHalfSeconds) {
    Result<AgentHost> host = start(ignoring_stop(seen_));
    ASSERT_TRUE(host);
    wait_until(seen_->started);
    const auto asked = Clock::now();
    EXPECT_TRUE(stop_agent_host(std::move(*host))) << "detached";
    const auto waited = Clock::now() - asked;
    // The bounds are wide on purpose: a little below two and a half seconds for timer differences,
    // and a second above for a busy machine.
    EXPECT_GE(waited, 2400ms);
    EXPECT_LT(waited, 3500ms);
    EXPECT_FALSE(seen_->ended);
    // The detached thread is still in its loop. It is let go and awaited here so that it does not
    // run on into later tests.
    seen_->release = true;
    wait_until(seen_->ended);
}

TEST_F(Host, DroppingTheHostStopsTheAgentWithoutWaiting) {
    {
        // The inner block ends the host's life without a call to stop_agent_host. The runner
        // notices the closed channel by itself, which is why `ended` has to be waited for.
        Result<AgentHost> host = start(obeying_stop(seen_));
        ASSERT_TRUE(host);
        wait_until(seen_->started);
    }
    wait_until(seen_->ended);
    EXPECT_TRUE(seen_->stop_sender_gone);
}

TEST_F(Host, TheEndMessageSaysHowTheAgentEnded) {
    struct Case {
        const char* name;
        AgentRunner runner;
        std::string message;
    };
    // Empties the log of what earlier tests wrote, so that the search below finds lines of these
    // three cases alone.
    test::LogCapture::instance().take();
    for (const Case& end : {
             // A clean return, an error and an exception each get a message of their own. The
             // error is shown with its context, while the exception's text "boom" appears neither
             // in the message nor in the log line expected below.
             Case{"returned", ending_with({}), "The host app stopped."},
             Case{"failed", ending_with(Error("cause").context("what failed")), "what failed: cause"},
             Case{"threw", throwing(), "The host app stopped unexpectedly."},
         }) {
        Result<AgentHost> host = start(end.runner);
        ASSERT_TRUE(host) << end.name;
        EXPECT_EQ(end_of(*host), end.message) << end.name;
        // The one message is taken; after it the thread has ended without another.
        EXPECT_EQ(poll_agent_host(*host), "The host app stopped unexpectedly.") << end.name;
        EXPECT_FALSE(stop_agent_host(std::move(*host))) << end.name;
    }
    const std::vector<std::string> lines = test::LogCapture::instance().take();
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "ERROR veskaloom_agent::embed: the agent stopped: what failed: cause"),
              lines.end());
    EXPECT_NE(
        std::find(lines.begin(), lines.end(), "ERROR veskaloom_agent::embed: the agent's thread failed"),
        lines.end());
}

TEST_F(Host, ABrokenConfigurationStartsNothing) {
    // The table header is never closed, so parsing fails on the first line. The configuration is
    // read before the runner is started, and the error comes from the start call itself.
    test::write_text(paths_.config_file, "[l4\n");
    Result<AgentHost> host = start(obeying_stop(seen_));
    ASSERT_FALSE(host);
    EXPECT_TRUE(host.error().to_string().starts_with("The config file " + paths_.config_file.string() +
                                                     " has a mistake:\nTOML parse error at line 1"))
        << host.error().to_string();
    // Gives a thread that was started by mistake the time to show itself.
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(seen_->started);
}

TEST_F(Host, AnAgentThatCannotStartReportsWhy) {
    // Another agent holds the runtime folder; the real start path refuses before any runtime.
    ASSERT_TRUE(platform::ensure_private_dir(paths_.runtime_dir));
    // Held until the end of the test, so the agent's own attempt at this lock has to fail.
    Result<platform::LockFile> other = platform::LockFile::open(paths_.runtime_dir / "agent.lock");
    ASSERT_TRUE(other);
    ASSERT_TRUE(other->try_lock());

    // Starting the host succeeds here, because the lock is tried on the agent's thread. The
    // refusal therefore arrives as an end message and not as an error of this call.
    Result<AgentHost> host = start_agent_host(paths_, std::nullopt);
    ASSERT_TRUE(host) << host.error().to_string();
    EXPECT_EQ(end_of(*host), "another Veskaloom agent is already running with runtime directory " +
                                 paths_.runtime_dir.string() + ". Stop it first (or use `veskaloom status`)");
    EXPECT_FALSE(stop_agent_host(std::move(*host)));
}

}  // namespace
}  // namespace veskaloom::host
