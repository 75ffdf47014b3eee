#pragma once
// `veskaloom service start`, `stop` and `status`: the agent service asked through systemd, as
// root or as the user who may start and stop it.

#include <ostream>
#include <string_view>

#include "base/result.hpp"
#include "platform/service.hpp"

namespace veskaloom::service {

// How long a start or a stop may take.
inline constexpr u64 k_service_wait_secs = 15;

// Asks systemd to start the service, then waits for it to run; its errors.
Result<void> start_and_wait(std::string_view name);

// Asks systemd to stop the service, then waits for it to be stopped; its errors.
Result<void> stop_and_wait(std::string_view name);

// Starts the agent service and waits up to 15 s for it to run; "Veskaloom is running.".
Result<void> start_agent_service(std::ostream& out);

// Stops the agent service and waits up to 15 s for it to stop; then says how it starts again.
Result<void> stop_agent_service(std::ostream& out);

// One line: "not installed", "stopped", "starting or stopping", "running" or "unknown". Fails
// only when systemd cannot be asked at all.
Result<void> print_agent_service_status(std::ostream& out);

// The word of service status for a state.
std::string_view service_state_text(platform::ServiceState state);

}  // namespace veskaloom::service
