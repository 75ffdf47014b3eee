#pragma once
// `veskaloom service install`: the agent service and the boost service as systemd units, the
// system user they run as, the machine-wide folders, the pairing of the person's own agent,
// and a start that must keep running.

#include <filesystem>
#include <optional>
#include <ostream>
#include <string_view>

#include "agent/cli/command_line.hpp"
#include "base/result.hpp"
#include "platform/access.hpp"
#include "platform/service.hpp"

namespace veskaloom::service {

// Where a failed install leaves its reason, for a window that closed at once: a root-only
// folder, so that nobody can plant a link there.
inline constexpr std::string_view k_install_log = "/var/log/veskaloom-install.log";

// How long a fresh start must keep running.
inline constexpr u64 k_keeps_running_secs = 2;

// Refuses a process that does not run as root: "this needs admin rights. Run it again as root
// (sudo)".
Result<void> require_admin();

// Installs (or changes in place) and starts the agent service, and the boost service; prints
// what the person should know to `out`. Errors are chains whose outermost message says which
// step failed; a service created by this call is removed again when the machine-wide folders or
// the pairing fail. Blocks for the starts (up to 15 s each) and 2 s more.
Result<void> install_service(const cli::Install& options, std::ostream& out);

// The boost service for `program`: needs the TUN device; installed or changed, then started
// without waiting for it.
Result<void> install_boost_service(const std::filesystem::path& program);

// Who may start and stop the service besides root: `user`, or nobody. "cannot set who may use
// the service" with the cause.
Result<void> set_service_access(std::string_view name, std::optional<platform::UserId> user);

// Leaves `failure` in k_install_log, replacing what was there; a log that cannot be written
// is given up silently.
void write_install_log(const Error& failure);

}  // namespace veskaloom::service
