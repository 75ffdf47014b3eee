#pragma once
// Queries, starts and stops the system services of Veskaloom (systemd units), one blocking call
// at a time; nothing is cached between calls.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "platform/access.hpp"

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

// Where the unit file of a service installed here lies: /etc/systemd/system/<name>.service.
std::filesystem::path service_unit_path(std::string_view name);

// A service installed here: its unit file exists. The handle only names it; every call asks
// systemd anew. Errors of systemctl are its own complaint, else "systemctl ended with status
// <n>"; errors of the file are the plain system error.
class ServiceUnit {
public:
    const std::string& name() const { return name_; }

    // Replaces the unit file with `text`, has systemd load it and enables the service, so that
    // it starts with the system.
    Result<void> change(std::string_view text) const;

    // Disables the service, deletes its unit file and has systemd forget it (a failed state of
    // it too). A running service goes on running until it stops.
    Result<void> remove() const;

private:
    friend Result<ServiceUnit> open_service(std::string_view name);
    friend Result<ServiceUnit> create_service(std::string_view name, std::string_view text);
    explicit ServiceUnit(std::string name) : name_(std::move(name)) {}

    std::string name_;
};

// The installed service `name`: kind not_found when it has no unit file here (a unit that
// systemd finds elsewhere, a package's say, is not ours to change).
Result<ServiceUnit> open_service(std::string_view name);

// Installs the service `name` from the unit `text`, enabled as ServiceUnit::change does; a unit
// file that already exists is kind already_exists and stays as it is.
Result<ServiceUnit> create_service(std::string_view name, std::string_view text);

// Who besides root may start and stop the service: `user`, through a polkit rule
// (/etc/polkit-1/rules.d/50-<name>.rules, which needs the user's account name), or nobody, and
// then the rule is removed. Errors: "no user with id <uid>", or the plain system error.
Result<void> set_service_controller(std::string_view name, std::optional<UserId> user);

}  // namespace veskaloom::platform
