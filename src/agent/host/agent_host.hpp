#pragma once
// An agent on a thread of a host program (a service main, the desktop program): started the
// way `veskaloom run` starts one, through run_agent, but stopped by the host and allowed to
// start without any PoP. The host learns how it ended from one end message.
//
// Threads: the host's thread calls everything here; the agent runs on the thread
// "veskaloom-agent". They share only the stop signal and the end message.

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "agent/cli/command_line.hpp"
#include "agent/config/config.hpp"
#include "agent/runtime/agent_start.hpp"
#include "base/async/channel.hpp"
#include "base/async/oneshot.hpp"
#include "base/log_targets.hpp"
#include "base/result.hpp"
#include "platform/access.hpp"
#include "platform/paths.hpp"

namespace veskaloom::host {

inline constexpr std::string_view k_log_target = log::k_embed_target;

// The end messages: the agent returned without an error, or its thread ended without a word.
inline constexpr std::string_view k_host_stopped = "The host app stopped.";
inline constexpr std::string_view k_host_stopped_unexpectedly = "The host app stopped unexpectedly.";

// How long stop_agent_host waits for the agent's thread: 50 checks, 50 ms apart.
inline constexpr int k_stop_checks = 50;
inline constexpr int k_stop_check_pause_ms = 50;

// What runs the agent on the host's thread: run_agent, or a stand-in in tests.
using AgentRunner = std::function<Result<void>(const cli::RunArgs&, platform::AgentPaths, config::Config,
                                               runtime::HostOptions)>;

class AgentHost {
public:
    AgentHost(AgentHost&&) noexcept = default;
    AgentHost& operator=(AgentHost&&) noexcept = delete;
    // A host dropped without stop_agent_host stops its agent (the stop sender goes) without
    // waiting for it.
    ~AgentHost();

private:
    friend Result<AgentHost> start_agent_host(const platform::AgentPaths&, std::optional<platform::UserId>,
                                              AgentRunner);
    friend std::optional<std::string> poll_agent_host(AgentHost&);
    friend bool stop_agent_host(AgentHost);

    struct Thread {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> finished;
    };
    AgentHost(async::OneShotSender<runtime::StopRequest> stop, async::Receiver<std::string> end,
              Thread thread)
        : stop_(std::move(stop)), end_(std::move(end)), thread_(std::move(thread)) {}

    std::optional<async::OneShotSender<runtime::StopRequest>> stop_;
    async::Receiver<std::string> end_;
    std::optional<Thread> thread_;
};

// Loads the configuration (its error is returned and nothing starts), then starts the thread
// "veskaloom-agent" that runs the agent with no command-line options, the stop signal, the
// further status user `pipe_user` and permission to start without PoPs. The thread cannot be
// started: that error.
Result<AgentHost> start_agent_host(const platform::AgentPaths& paths,
                                   std::optional<platform::UserId> pipe_user, AgentRunner runner = {});

// Never blocks. The end message once the agent has ended: k_host_stopped when it returned
// without an error, else the error with its causes; k_host_stopped_unexpectedly when the thread
// ended without a message (also once the message was taken). Nothing while the agent runs.
std::optional<std::string> poll_agent_host(AgentHost& host);

// Sends the stop signal and waits about 2.5 s for the thread. A thread that has not finished
// by then is left to run on, detached, and its end message is lost; gives true in that case,
// so that a host program knows it must not run its static destructors under it.
bool stop_agent_host(AgentHost host);

}  // namespace veskaloom::host
