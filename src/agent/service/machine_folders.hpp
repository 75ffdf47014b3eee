#pragma once
// The folders of the machine-wide install and who may use them. The service's user owns its
// state (it rewrites the files there); root keeps the settings folder, which the service only
// reads; the user who may open the app may read the logs and boost routing's status.

#include <filesystem>
#include <optional>
#include <vector>

#include "base/result.hpp"
#include "platform/access.hpp"
#include "platform/paths.hpp"

namespace veskaloom::service {

struct MachineFolder {
    std::filesystem::path path;
    platform::FolderSecurity security;
};

// In the order they are prepared: the settings folder (agent.toml's), the state folder, and
// the folders "logs" and "boost" in it. The runtime folder is systemd's to make at each start.
std::vector<MachineFolder> machine_folder_rules(const platform::AgentPaths& paths,
                                                const platform::Account& service,
                                                std::optional<platform::UserId> user);

// Makes each folder that is missing, refuses one that check_admin_owned refuses, and gives
// each its security. Errors: "cannot create <dir>", "cannot set who may open <dir>" with their
// causes, or check_admin_owned's.
Result<void> prepare_machine_folders(const platform::AgentPaths& paths, const platform::Account& service,
                                     std::optional<platform::UserId> user);

// Whether root may work in the folder: it is no symbolic link and it belongs to root or to
// `service` (whose user install made its owner). Else "<path> was not made by root. Delete it,
// then try again"; a path that cannot be looked at: "cannot look at <path>" with the cause.
Result<void> check_admin_owned(const std::filesystem::path& path, std::optional<platform::UserId> service);

// The folders that removing the install with its data deletes: the settings folder and the
// state folder.
std::vector<std::filesystem::path> machine_folders(const platform::AgentPaths& paths);

}  // namespace veskaloom::service
