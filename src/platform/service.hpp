#pragma once
// Queries, starts and stops the system services of Veskaloom (systemd units), one blocking call
// at a time; nothing is cached between calls.

#include <optional>
#include <string_view>

#include "base/bytes.hpp"
#include "base/result.hpp"

namespace veskaloom::platform {

inline constexpr std::string_view k_agent_service = "veskaloom";
inline constexpr std::string_view k_boost_service = "veskaloom-boost";

enum class ServiceState { NotInstalled, Stopped, Changing, Running, Unknown };

// "NotInstalled", "Stopped", "Changing", "Running", "Unknown".
std::string_view service_state_name(ServiceState state);

// The state of the unit "<name>.service". Never fails: a unit systemd does not know, or a unit
// file that does not exist when systemd cannot be asked, is NotInstalled; any other failure is
// Unknown.
ServiceState query_service_state(std::string_view name);

// The main process of the service while it has one; nothing when it is not running, does not
// exist or systemd cannot be asked.
std::optional<i64> service_main_pid(std::string_view name);

// Asks systemd to start the service and returns once the request is queued; a running service
// is success. Callers that need the end state wait with wait_service_state.
Result<void> start_service(std::string_view name);

// Asks systemd to stop the service; a stopped service is success.
Result<void> stop_service(std::string_view name);

// Proves that systemd can be asked.
Result<void> connect_service_manager();

// Polls every 100 ms until the service is in the wanted state; fails after `limit_secs` with
// "the <name> service did not get to <wanted> in <limit> s; it is <last state>".
Result<void> wait_service_state(std::string_view name, ServiceState wanted, u64 limit_secs);

}  // namespace veskaloom::platform
