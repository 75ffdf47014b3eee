/*
 * Runs the agent or the boost engine under systemd and turns how it ended into a result. The run
 * functions block termination requests, connect to systemd and pass both on by reference to the
 * mains, so these objects outlive all work below them. The agent main starts a host and then
 * alternates between waiting for a request and polling the host. The boost main calls the engine
 * on its own thread, so a relay thread watches for the request in its place.
 */
#include "agent/service/service_main.hpp"

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <thread>

#include "agent/config/config.hpp"
#include "agent/logging/logging.hpp"
#include "agent/service/units.hpp"
#include "base/async/oneshot.hpp"
#include "base/log.hpp"
#include "platform/process.hpp"
#include "platform/thread_name.hpp"

namespace veskaloom::service {

namespace {

using namespace std::chrono_literals;

// How often the agent service looks whether its agent still runs.
constexpr std::chrono::milliseconds k_agent_check_interval = 1s;
// How soon the boost service's relay notices that the engine has returned.
constexpr std::chrono::milliseconds k_relay_check_interval = 200ms;

// Assignments are separated by line breaks, as systemd's notify protocol expects. The units are of
// Type=notify, so the status alone leaves the service starting until READY=1 is sent.
constexpr std::string_view k_starting = "STATUS=starting";
constexpr std::string_view k_running = "READY=1\nSTATUS=running";
constexpr std::string_view k_stopping = "STOPPING=1\nSTATUS=stopping";

// Hands the same error back after logging it, so that a caller can log and return in one
// statement.
Error logged(std::string_view what, Error error) {
    VK_ERROR(k_log_target, fmt::format("{}: {}", what, error.to_string()));
    return error;
}

// Stops the agent; when its thread does not finish in time, the process ends here, before a
// static destructor could run under that thread.
void stop_host(host::AgentHost host, int exit_code) {
    // The host is consumed, so callers must not use it afterwards. What they do after this call,
    // such as returning a result, happens only when the agent's thread finished in time; otherwise
    // `exit_code` is what systemd sees.
    if (host::stop_agent_host(std::move(host))) platform::end_process_now(exit_code);
}

Result<platform::ServiceNotifier> systemd_link() {
    return platform::ServiceNotifier::from_environment().context(std::string(k_only_systemd_starts_this));
}

// Relays the process's termination request to the engine as its stop signal, from a thread of
// its own, until the engine has returned.
class StopRelay {
public:
    // `stops` and `notifier` are captured by reference and must outlive the relay; the sender is
    // moved into the thread. The lambda is mutable because it moves the sender on.
    StopRelay(const platform::TerminationRequests& stops, const platform::ServiceNotifier& notifier,
              async::OneShotSender<boost::BoostStop> stop)
        : thread_([this, &stops, &notifier, stop = std::move(stop)]() mutable {
              platform::name_this_thread("veskaloom-stop");
              // An exception that leaves a thread's function would terminate the whole process, so
              // everything is caught and logged here.
              try {
                  relay(stops, notifier, std::move(stop));
              } catch (const std::exception& error) {
                  VK_ERROR(k_log_target, "the stop relay failed", {"error", error.what()});
              } catch (...) {
                  VK_ERROR(k_log_target, "the stop relay failed");
              }
          }) {}
    StopRelay(const StopRelay&) = delete;
    StopRelay& operator=(const StopRelay&) = delete;
    // The flag must be set before the join: without a termination request the relay would
    // otherwise loop forever and the join would never return. The wait in progress ends first, so
    // an engine that returns 50 ms into a 200 ms wait is noticed about 150 ms later.
    ~StopRelay() {
        engine_returned_.store(true, std::memory_order_release);
        thread_.join();
    }

private:
    void relay(const platform::TerminationRequests& stops, const platform::ServiceNotifier& notifier,
               async::OneShotSender<boost::BoostStop> stop) {
        while (!engine_returned_.load(std::memory_order_acquire)) {
            if (!stops.wait(k_relay_check_interval)) continue;
            // A report that fails is only logged, because the engine has to get its stop signal
            // either way.
            if (Result<void> told = notifier.notify(k_stopping); !told)
                (void)logged("boost routing cannot run", told.release_error());
            (void)stop.send(boost::BoostStop{});  // an engine that went no longer listens
            // The sender is used up by its one message, so there is nothing left to relay.
            return;
        }
    }

    // Declared before thread_, because members are initialised in this order and the new thread
    // reads the flag at once.
    std::atomic<bool> engine_returned_{false};
    std::thread thread_;
};

// Settings are loaded before the relay exists, so a configuration error returns without a thread
// having started. The relay lives until the engine has returned, and its destructor then ends the
// thread on normal return and on an exception alike.
Result<void> run_engine(const platform::ServiceNotifier& notifier, const platform::TerminationRequests& stops,
                        const platform::AgentPaths& paths, const BoostEngine& engine) {
    const BoostSettings settings = VK_TRY(boost::load_boost_settings(paths));
    auto [stop, stop_signal] = async::make_oneshot<boost::BoostStop>();
    const StopRelay relay(stops, notifier, std::move(stop));
    return engine(settings, std::move(stop_signal));
}

}  // namespace

Result<void> agent_service_main(const platform::ServiceNotifier& notifier,
                                const platform::TerminationRequests& stops, const platform::AgentPaths& paths,
                                std::optional<platform::UserId> pipe_user, host::AgentRunner runner) {
    if (Result<void> told = notifier.notify(k_starting); !told)
        return logged("the service failed", told.release_error());
    // Without its log the service still runs.
    (void)logging::open_service_log(paths, config::load_log_level(paths.config_file));

    Result<host::AgentHost> started = host::start_agent_host(paths, pipe_user, std::move(runner));
    // The error is logged with its prefix first and gets the context afterwards; the other way
    // round the log would show "cannot start" twice.
    if (!started) return logged("cannot start", started.release_error()).context("cannot start");
    host::AgentHost host = started.release_value();
    // READY=1 is sent only once the host has started, so a failed start is never reported as
    // running. If the report fails, the agent that already runs is stopped before the error is
    // returned.
    if (Result<void> told = notifier.notify(k_running); !told) {
        stop_host(std::move(host), 1);
        return logged("the service failed", told.release_error());
    }

    for (;;) {
        // This wait also sets the pace of the loop. The request is looked at before the agent, so
        // when both a request and an ended agent are found in the same round, the stop counts as
        // requested and succeeds.
        if (stops.wait(k_agent_check_interval)) {
            Result<void> told = notifier.notify(k_stopping);
            // The report's outcome is kept until the agent is stopped, so a failed report does not
            // leave it running; it only changes the exit code from 0 to 1 and the result to an
            // error.
            stop_host(std::move(host), told ? 0 : 1);
            if (!told) return logged("the service failed", told.release_error());
            return {};
        }
        // The agent's thread has logged why it ended.
        if (std::optional<std::string> ended = host::poll_agent_host(host)) {
            // `ended` holds its own text, so it can still be used after the host is moved away.
            stop_host(std::move(host), 1);
            return Error(*ended).context("the agent stopped");
        }
    }
}

Result<void> boost_service_main(const platform::ServiceNotifier& notifier,
                                const platform::TerminationRequests& stops, const platform::AgentPaths& paths,
                                const BoostEngine& engine) {
    // Reported before the settings are loaded, unlike in the agent's main: a bad configuration
    // shows as a service that failed while running, not as one that never started.
    if (Result<void> told = notifier.notify(k_running); !told)
        return logged("boost routing cannot run", told.release_error());
    (void)logging::init_file_logging(config::load_log_level(paths.config_file),
                                     paths.state_dir / "boost" / "boost.log");
    if (Result<void> ran = run_engine(notifier, stops, paths, engine); !ran)
        return logged("boost routing failed", ran.release_error()).context("boost routing failed");
    return {};
}

Result<void> run_agent_service(const std::optional<std::string>& user) {
    std::optional<platform::UserId> pipe_user;
    if (user) {
        // Checked before the link to systemd is made, so a wrong --user is reported in a terminal
        // too.
        if (!platform::looks_like_user_id(*user))
            return Error("--user is not a user id", ErrorKind::invalid_input);
        pipe_user = VK_TRY(platform::account_user_id(*user));
    }
    // Before any thread exists, so that no thread can be ended by a termination request.
    const platform::TerminationRequests stops = platform::TerminationRequests::block();
    const platform::ServiceNotifier notifier = VK_TRY(systemd_link());
    return agent_service_main(notifier, stops, platform::system_paths(), pipe_user);
}

Result<void> run_boost_service(const BoostEngine& engine) {
    // The same order as in run_agent_service: the block has to be in place before StopRelay starts
    // its thread.
    const platform::TerminationRequests stops = platform::TerminationRequests::block();
    const platform::ServiceNotifier notifier =
        VK_TRY(platform::ServiceNotifier::from_environment().context("only Linux can start this"));
    return boost_service_main(notifier, stops, platform::system_paths(), engine);
}

}  // namespace veskaloom::service
