#pragma once
// The machine-wide install for a test stage, in a mount namespace of the stage's own: /etc and
// /var/lib under an overlay, so that their veskaloom folders come and go without touching the
// machine's, and a fresh /run. No service manager runs here, so the stage plays it: systemctl
// is a script (under an overlay too) that shows the agent and boost services as loaded, and
// running as the process the stage names. Nothing outside the stage's process and its children
// sees any of it.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string_view>

#include "base/result.hpp"
#include "platform/paths.hpp"

namespace veskaloom::test {

// Moves this process (a single thread) into a mount namespace of its own, whose mounts do not
// reach the machine's.
Result<void> enter_private_mounts();

// Mounts the folders above; the overlays keep their changes in `scratch`, a folder of the
// caller's. Once per process.
Result<void> mount_machine_folders(const std::filesystem::path& scratch);

// The agent's machine-wide folders as the install makes them, empty, and both services shown
// as stopped.
Result<platform::AgentPaths> empty_machine_folders();

// From now on systemctl shows the service `name` (platform::k_agent_service, ...) running as
// process `pid`, or stopped when none.
void set_service_process(std::string_view name, std::optional<pid_t> pid);

}  // namespace veskaloom::test
