/*
 * Runs the agent on its own thread and links it to the host through a oneshot stop sender, an
 * end-message channel and a shared finished flag. start_agent_host loads the configuration, then
 * moves the agent's ends of these into the thread. The thread sends one message when the runner
 * returns; if it throws, the channel closes without one, which poll_agent_host reports as an
 * unexpected stop. stop_agent_host polls the flag because std::thread has no join with a time
 * limit.
 */
#include "agent/host/agent_host.hpp"

#include <fmt/format.h>

#include <chrono>
#include <exception>
#include <system_error>

#include "agent/start/run_agent.hpp"
#include "base/log.hpp"
#include "platform/thread_name.hpp"

namespace veskaloom::host {

namespace {

// Marks the thread finished when its body is left, after everything the body owned (the
// end-message sender among them) is gone.
struct FinishedMark {
    explicit FinishedMark(std::shared_ptr<std::atomic<bool>> flag) : finished(std::move(flag)) {}
    FinishedMark(const FinishedMark&) = delete;
    FinishedMark& operator=(const FinishedMark&) = delete;
    // The release store pairs with the acquire load in wait_for, so whoever sees true also sees
    // what the thread did before it.
    ~FinishedMark() { finished->store(true, std::memory_order_release); }

    std::shared_ptr<std::atomic<bool>> finished;
};

struct ThreadInput {
    runtime::HostOptions options;
    platform::AgentPaths paths;
    config::Config config;
    AgentRunner runner;
    async::UnboundedSender<std::string> end;
};

std::string end_message(const Result<void>& ended) {
    if (ended) return std::string(k_host_stopped);
    const std::string text = ended.error().to_string();
    VK_ERROR(k_log_target, fmt::format("the agent stopped: {}", text));
    return text;
}

void agent_host_thread(ThreadInput input) {
    platform::name_this_thread("veskaloom-agent");
    try {
        // An agent on a host takes no command-line options.
        const cli::RunArgs no_options;
        const Result<void> ended = input.runner(no_options, std::move(input.paths), std::move(input.config),
                                                std::move(input.options));
        (void)input.end.send(end_message(ended));  // a host that went no longer listens
    } catch (const std::exception& error) {
        // No end message is sent here. Catching is still needed, as an exception leaving a
        // thread's function ends the whole process.
        VK_ERROR(k_log_target, "the agent's thread failed", {"error", error.what()});
    } catch (...) {
        VK_ERROR(k_log_target, "the agent's thread failed");
    }
}

bool wait_for(const std::atomic<bool>& finished) {
    for (int check = 1;; ++check) {
        if (finished.load(std::memory_order_acquire)) return true;
        // Returns before another pause, so 50 checks have 49 pauses between them: 49 * 50 = 2450
        // ms at the least.
        if (check == k_stop_checks) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(k_stop_check_pause_ms));
    }
}

}  // namespace

AgentHost::~AgentHost() {
    stop_.reset();  // the agent stops when the sender goes
    // Destroying a joinable std::thread terminates the process. A moved-from host still holds an
    // optional with a value, but its thread is no longer joinable, so nothing is detached twice.
    if (thread_ && thread_->thread.joinable()) thread_->thread.detach();
}

Result<AgentHost> start_agent_host(const platform::AgentPaths& paths,
                                   std::optional<platform::UserId> pipe_user, AgentRunner runner) {
    config::Config config = VK_TRY(config::load_config(paths.config_file));
    auto [stop, stop_signal] = async::make_oneshot<runtime::StopRequest>();
    auto [end, end_messages] = async::make_unbounded_channel<std::string>();
    auto finished = std::make_shared<std::atomic<bool>>(false);

    runtime::HostOptions options;
    options.stop.emplace(std::move(stop_signal));
    options.pipe_user = pipe_user;
    options.start_without_pops = true;
    ThreadInput input{
        .options = std::move(options),
        .paths = paths,
        .config = std::move(config),
        .runner = runner ? std::move(runner) : AgentRunner(start::run_agent),
        .end = std::move(end),
    };
    try {
        std::thread thread([input = std::move(input), finished]() mutable {
            // Declared before the call so that it is destroyed last, once agent_host_thread has
            // given up its input.
            const FinishedMark mark{finished};
            agent_host_thread(std::move(input));
        });
        return AgentHost(std::move(stop), std::move(end_messages),
                         AgentHost::Thread{std::move(thread), finished});
    } catch (const std::system_error& error) {
        return Error(error.what()).context("cannot start the agent's thread");
    }
}

std::optional<std::string> poll_agent_host(AgentHost& host) {
    // Read before the closed check, because the thread drops its sender soon after sending, and
    // the real message must win over the generic one.
    if (std::optional<std::string> message = host.end_.try_recv()) return message;
    if (host.end_.is_closed()) return std::string(k_host_stopped_unexpectedly);
    return std::nullopt;
}

bool stop_agent_host(AgentHost host) {
    if (host.stop_) {
        (void)host.stop_->send(runtime::StopRequest{});
        host.stop_.reset();
    }
    if (!host.thread_) return false;
    AgentHost::Thread thread = std::move(*host.thread_);
    host.thread_.reset();
    if (wait_for(*thread.finished)) {
        // The flag is set as the thread's last own step, so this join returns almost at once.
        thread.thread.join();
        return false;
    }
    thread.thread.detach();
    return true;
}

}  // namespace veskaloom::host
