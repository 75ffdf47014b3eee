// agent_main: the agent's one task. It builds the runtime in a fixed order, waits on its five
// sources (the shutdown signal, the command channel, the data path's task events, the data
// path's wake-up and the deadline) from a random start each time, lets the runtime work after
// every wake-up, and shuts down in a fixed order.

#include <fmt/format.h>

#include <chrono>
#include <csignal>

#include "agent/claim/claim_flow.hpp"
#include "agent/config/config.hpp"
#include "agent/config/local_target.hpp"
#include "agent/local/app_page.hpp"
#include "agent/runtime/agent_control.hpp"
#include "agent/runtime/agent_runtime.hpp"
#include "agent/runtime/agent_start.hpp"
#include "agent/runtime/loop_data_path.hpp"
#include "agent/runtime/pop_socket_set.hpp"
#include "agent/runtime/runtime_jobs.hpp"
#include "agent/runtime/status_server.hpp"
#include "base/async/loop.hpp"
#include "base/async/select.hpp"
#include "base/async/signals.hpp"
#include "base/async/time.hpp"
#include "base/log.hpp"
#include "platform/os_text.hpp"
#include "platform/process.hpp"
#include "platform/random.hpp"
#include "platform/status_socket.hpp"
#include "platform/udp_socket.hpp"

namespace veskaloom::runtime {

namespace {

constexpr std::size_t k_blocking_threads = 8;
// Events of the data path's tasks (game server replies, connects) taken in one turn of the loop.
constexpr std::size_t k_task_events_per_turn = 64;

// The first of: the host's stop (or its sender dropped), or a console signal when the agent is
// the process's own.
class ShutdownSignal {
public:
    ShutdownSignal(std::optional<StopSignal> stop, std::optional<async::SignalStream> signals)
        : stop_(std::move(stop)), signals_(std::move(signals)) {}

    // Both sources signal the loop's one Notify; try_take() then finds out whether either has
    // fired.
    void watch(const async::Notify& wake) {
        if (stop_) stop_->watch(wake);
        if (signals_) signals_->watch(wake);
    }
    // A closed stop channel counts as a stop, so a host that goes away without sending one still
    // ends the agent.
    bool try_take() {
        if (stop_ && (stop_->try_recv() || stop_->is_closed())) return true;
        return signals_ && signals_->try_next().has_value();
    }

private:
    std::optional<StopSignal> stop_;
    std::optional<async::SignalStream> signals_;
};

// The values are the branch numbers that the select passes to the loop's lambda, so they must run
// from 0 without gaps and match the count given to FairSelect.
enum Branch : std::size_t { shutdown = 0, commands = 1, task_events = 2, wakeup = 3, deadline = 4 };

// Reads the value as time since the clock's epoch, so it takes the scale of Clock::monotonic_ms().
// Agent time needs started_ms added first.
async::TimePoint instant(u64 monotonic_ms) {
    return async::TimePoint(std::chrono::milliseconds(monotonic_ms));
}

backend::l4::L4Limits limits_of(const config::L4Config& l4) {
    backend::l4::L4Limits limits;
    limits.max_udp_flows_per_tunnel = l4.max_udp_flows_per_tunnel;
    limits.max_tcp_per_tunnel = l4.max_tcp_per_tunnel;
    // MiB to bytes, saturating. 64 becomes 67108864; the largest value that still fits is
    // 17592186044415, and one more would wrap to 0 without the check.
    limits.tcp_buffer_budget = l4.tcp_buffer_mib > std::numeric_limits<u64>::max() / 1048576
                                   ? std::numeric_limits<u64>::max()
                                   : l4.tcp_buffer_mib * 1048576;
    limits.max_tcp_per_player = l4.max_tcp_per_player;
    limits.player_addresses = true;
    return limits;
}

// Runs on the claim flow's worker thread: waits for room in the command channel. A runtime that
// has ended drops the record; the claim itself is already saved.
claim::ClaimedCallback claimed_callback(async::Sender<RuntimeCommand> commands) {
    return [commands = std::move(commands)](state::ClaimRecord record) {
        (void)commands.blocking_send(RuntimeCommand(Claimed{std::move(record)}));
    };
}

// What the status socket's "open" needs of the running app page.
AppPage app_page_of(const std::shared_ptr<local::LocalServer>& server) {
    // The lambda shares ownership of the server, so the server object lives as long as a copy of
    // this AppPage does.
    return AppPage{server->port, [server] { return local::issue_ticket(*server); }};
}

// Optimised, g++ 12 follows this coroutine's frame from Boost.Asio's aligned allocation to the
// frame's own operator delete and reports a mismatch that is none: both go through Asio's
// recycling allocator.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
async::Task<Result<void>> agent_main(AgentStart start) {
    const SystemClock clock;
    // The zero point of agent time: the runtime subtracts it from the clock, and the loop adds it
    // back when it arms the timer.
    const u64 started_ms = clock.monotonic_ms();
    auto channel = async::make_channel<RuntimeCommand>(k_command_channel_capacity);
    async::Sender<RuntimeCommand> commands = std::move(channel.first);
    async::Receiver<RuntimeCommand> inbox = std::move(channel.second);
    const async::Executor executor = co_await boost::asio::this_coro::executor;
    async::BlockingPool pool(k_blocking_threads);
    // Dropping a handle aborts its task, so an early co_return below also ends what was already
    // spawned.
    std::vector<async::AbortOnDrop> tasks;

    platform::UniqueFd measure = VK_CO_TRY(platform::open_udp_socket());
    // The reader task and PopSocketSet each own a descriptor of the measuring socket. The copy
    // must be made before `measure` moves into the reader.
    platform::UniqueFd measure_sender = VK_CO_TRY(platform::duplicate_socket(measure.get()));
    tasks.emplace_back(
        async::spawn(executor, measure_socket_reader(std::move(measure), commands)).abort_handle());

    Result<platform::StatusSocketSettings> status_socket =
        platform::prepare_status_socket(start.paths.runtime_dir, start.pipe_user);
    // Without the status socket the agent does not start, whereas a failed app page further down
    // costs only a warning.
    if (!status_socket) {
        Error failed(fmt::format("cannot create the status socket: {}", status_socket.error().to_string()));
        co_return failed;
    }
    tasks.emplace_back(
        async::spawn(executor, run_status_server(std::move(*status_socket), ask_through(commands)))
            .abort_handle());

    // The tunnel table and the limits are read from start.config here, before the setup below
    // moves it away.
    datapath::TunnelTable tunnels(config::secs_to_ms(start.config.l4.udp_idle_secs),
                                  config::build_local_targets(start.config));
    RandomSource& random = platform::system_random();
    LoopDataPath data_path(executor, std::move(tunnels), limits_of(start.config.l4),
                           random.next_u64().value_or(0));
    PlayerLog player_log =
        load_player_history(start.paths.state_dir / "player-history.txt", clock.unix_ms() / 1000);
    // Needs the data path built first, because it is handed the backend's own player_addresses().
    playeraddrs::PlayerAddressSaver addresses = playeraddrs::load_player_addresses(
        start.paths.state_dir / playeraddrs::k_player_addresses_file, data_path.backend().player_addresses());

    PopSocketSet sockets(executor, commands, std::move(measure_sender));
    PoolJobs jobs(executor, pool, commands);
    // The app page needs these values after the setup has taken the config, paths and identity out
    // of `start`, so they are copied now.
    const config::LocalUiConfig local_ui = start.config.local_ui;
    std::string api_url = config::api_base_url(start.config.api.url);
    const platform::AgentPaths paths = start.paths;
    const identity::Key32 public_key = start.identity.public_key;
    RuntimeSetup setup{
        .link_manager = std::move(start.link_manager),
        .config = std::move(start.config),
        .paths = std::move(start.paths),
        .keypair = std::move(start.identity),
        .last_links = std::move(start.last_links),
        .pop_list_keys = std::move(start.trusted_keys),
        .warnings = std::move(start.warnings),
        .pop_list = std::move(start.pop_list),
        .account = std::move(start.account_label),
        .claimed = start.claimed,
        .player_log = std::move(player_log),
        .player_addresses_file = std::move(addresses),
    };
    // The data path, sockets, jobs, random source and clock are held by reference. They are
    // declared before `runtime`, so they are destroyed after it.
    RuntimeParts parts{data_path,
                       sockets,
                       jobs,
                       random,
                       clock,
                       started_ms,
                       new_event_log(),
                       platform::current_process_id(),
                       platform::os_text()};
    AgentRuntime runtime(std::move(setup), std::move(parts));
    push_ui_event(runtime.events(), "started", EventLevel::info,
                  fmt::format("Veskaloom {} started", k_agent_version), {{"version", k_agent_version}});

    // Declared after `runtime`, so that on an early exit the page goes before the runtime does.
    std::optional<local::LocalServerGuard> app_page;
    if (local_ui.enabled) {
        local::AppPageSettings settings{std::make_shared<AgentControl>(commands),
                                        local_ui,
                                        paths,
                                        runtime.events(),
                                        public_key,
                                        std::move(api_url),
                                        claimed_callback(commands)};
        Result<local::LocalServerGuard> started = local::start_app_page(executor, std::move(settings));
        if (started) {
            app_page.emplace(started.release_value());
            runtime.set_app_page(app_page_of(app_page->server()));
        } else {
            VK_WARN(k_log_target,
                    fmt::format("the app page is not available: {}", started.error().to_string()));
        }
    }

    std::optional<async::SignalStream> signals;
    if (!start.stop)
        signals = VK_CO_TRY(async::SignalStream::listen(executor, {SIGINT, SIGQUIT, SIGHUP, SIGTERM}));
    ShutdownSignal shutdown(std::move(start.stop), std::move(signals));
    VK_INFO(k_log_target, "agent started");

    // One Notify serves all five sources, so a wake-up does not say which is ready; the select
    // asks the branches.
    async::Notify wake;
    shutdown.watch(wake);
    inbox.watch(wake);
    data_path.watch(wake);
    async::DeadlineTimer deadline(executor, wake);
    // The 5 is the number of Branch values. If the random source gives nothing, the start time
    // seeds the choice instead.
    async::FairSelect select(5, random.next_u64().value_or(started_ms));

    runtime.tick(runtime.now());
    for (;;) {
        // The runtime's deadline is in agent time: with started_ms at 50000 and a deadline of
        // 1200, the timer is set for 51200. It is armed again each turn because the work just done
        // may have moved the deadline.
        deadline.arm_at(instant(started_ms + runtime.deadline(runtime.now())));
        std::optional<RuntimeCommand> command;
        bool closed = false;
        const std::size_t fired = co_await select.wait(wake, [&](std::size_t branch) {
            switch (branch) {
                case Branch::shutdown: return shutdown.try_take();
                case Branch::commands:
                    command = inbox.try_recv();
                    // Closed counts only once the inbox is empty, so commands already queued are
                    // handled before the loop ends.
                    closed = !command && inbox.is_closed();
                    return command.has_value() || closed;
                case Branch::task_events: {
                    // What waits, up to a batch, so that one turn and one send to the PoP serve
                    // many game servers' replies.
                    const u64 now = runtime.now();
                    std::size_t handled = 0;
                    // With 100 events waiting, one turn takes 64 and leaves 36 for a later one, so
                    // that after_wakeup() and the other sources get their turn in between.
                    for (; handled < k_task_events_per_turn; ++handled) {
                        // Empty means that no event was waiting. A value means that one was
                        // handled, and tells whether it was a failed game-server connect.
                        const std::optional<bool> failed_connect = data_path.handle_task_event(now);
                        if (!failed_connect) break;
                        runtime.after_task_event(now, *failed_connect);
                    }
                    return handled > 0;
                }
                case Branch::wakeup: return data_path.take_wakeup();
                default: return deadline.try_take();
            }
        });
        if (fired == Branch::shutdown || closed) break;
        if (command) runtime.handle_command_batch(std::move(*command), inbox);
        // Read again, since handling the commands took time. after_wakeup() runs whichever branch
        // fired.
        const u64 now = runtime.now();
        runtime.after_wakeup(now);
        // The data path still has work, so the loop should come round soon; the yield lets the
        // other tasks on this executor run first.
        if (runtime.poll_again(now)) co_await async::yield_once();
    }

    VK_INFO(k_log_target, "stopping");
    push_ui_event_static(runtime.events(), "stopping", EventLevel::info, "Veskaloom is stopping", nullptr);
    // Withdrawn before the guard goes, so the runtime no longer offers a page that is being shut
    // down.
    runtime.set_app_page(std::nullopt);
    app_page.reset();
    // Must come before close_all_links(), as it saves the locations behind the links that are
    // current.
    runtime.refresh_locations();
    // Brings the last visits into the log before the final save below.
    runtime.update_player_log(runtime.now());
    // A periodic save may still be writing. It has to finish before another write of the history
    // starts, and the second wait keeps the agent alive until that last write is done.
    co_await jobs.history_write_finished();
    if (runtime.save_player_history()) co_await jobs.history_write_finished();
    runtime.close_all_links();
    // Ends the measuring reader and the status server now; otherwise they would be aborted only
    // after the locals declared later, the runtime among them, were destroyed.
    tasks.clear();
    co_return Result<void>();
}
#pragma GCC diagnostic pop

}  // namespace

Result<void> run_agent_runtime(AgentStart start) {
    async::Loop loop;
    // Two layers of failure: the outer one means that the task itself did not finish, the inner
    // one is the error agent_main returned.
    Outcome<Result<void>, async::JoinError> end = loop.block_on(agent_main(std::move(start)));
    if (!end) return Error("the agent's main task failed");
    return end.release_value();
}

}  // namespace veskaloom::runtime
