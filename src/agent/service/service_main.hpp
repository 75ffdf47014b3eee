#pragma once
// The mains of the two services, which systemd runs as `veskaloom service run` and
// `veskaloom service run-boost`. Each reports its state to systemd, logs into a file (a service
// has no terminal), and stops on SIGTERM with success; a service whose work ended by itself
// ends with a failure, so that systemd starts it again.
//
// Threads: the main's thread waits for the termination request; the agent runs on its host's
// thread "veskaloom-agent", the boost engine on the main's thread with a relay thread that
// turns the request into the engine's stop signal.

#include <optional>
#include <string>

#include "agent/host/agent_host.hpp"
#include "agent/service/boost_engine.hpp"
#include "base/result.hpp"
#include "platform/access.hpp"
#include "platform/paths.hpp"
#include "platform/service_notify.hpp"
#include "platform/signals.hpp"

namespace veskaloom::service {

// What `service run` and `service run-boost` say when systemd did not start them, in front of
// the cause.
inline constexpr std::string_view k_only_systemd_starts_this =
    "only Linux can start this. Use `veskaloom service start`, or `veskaloom run` to run in this window";

// `service run`: a --user that is not a user id is refused ("--user is not a user id"); outside
// systemd it fails with k_only_systemd_starts_this and the cause; else agent_service_main with
// the machine-wide paths.
Result<void> run_agent_service(const std::optional<std::string>& user);

// `service run-boost`: outside systemd "only Linux can start this" with the cause; else
// boost_service_main with the machine-wide paths and `engine`.
Result<void> run_boost_service(const BoostEngine& engine);

// Reports "starting", logs to veskaloom.log (or nowhere when that fails), starts the agent on
// a host with `pipe_user` as the status socket's further user, reports "running" (READY=1),
// then checks once a second for a termination request and for an agent that ended. Success
// after a requested stop ("STOPPING=1" reported first); otherwise the error, also logged:
// "cannot start: ..." or "the agent stopped: ...", or "the service failed: ..." when a report
// cannot be sent. The termination requests must be blocked before any thread was started.
// When the agent does not stop in time its thread is left running and the process ends here,
// with code 0, without running static destructors.
Result<void> agent_service_main(const platform::ServiceNotifier& notifier,
                                const platform::TerminationRequests& stops, const platform::AgentPaths& paths,
                                std::optional<platform::UserId> pipe_user, host::AgentRunner runner = {});

// Reports "running" at once, logs to boost.log in the folder "boost" of the state folder (or
// nowhere), loads the configuration (which root alone may change) and its trusted PoP-list keys,
// and runs `engine` until a termination request (relayed as the engine's stop signal, after
// "STOPPING=1") or its end.
// Success after a requested stop; otherwise the error, logged as "boost routing failed: ...".
Result<void> boost_service_main(const platform::ServiceNotifier& notifier,
                                const platform::TerminationRequests& stops, const platform::AgentPaths& paths,
                                const BoostEngine& engine);

}  // namespace veskaloom::service
