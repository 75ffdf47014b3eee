#pragma once
// Where an install keeps its configuration file, state folder and runtime folder. Only
// computes paths: nothing here creates, checks or reads anything.

#include <filesystem>
#include <optional>

#include "platform/access.hpp"
#include "platform/service.hpp"

namespace veskaloom::platform {

struct AgentPaths {
    std::filesystem::path config_file;  // agent.toml
    std::filesystem::path state_dir;    // identity key, claim, caches, logs
    std::filesystem::path runtime_dir;  // agent.lock, local-ui.json, status.sock

    bool operator==(const AgentPaths&) const = default;
};

// The command line's --config, --state-dir and --runtime-dir.
struct PathOverrides {
    std::optional<std::filesystem::path> config_file;
    std::optional<std::filesystem::path> state_dir;
    std::optional<std::filesystem::path> runtime_dir;
};

// The folder "veskaloom" under the absolute folder that the environment variable names, or
// under the current folder when the variable is missing, empty or relative.
std::filesystem::path product_dir_from_env(const char* variable);

// The per-user install: $XDG_CONFIG_HOME/veskaloom/agent.toml (~/.config),
// $XDG_STATE_HOME/veskaloom (~/.local/state), $XDG_RUNTIME_DIR/veskaloom, or the folder "run"
// in the state folder when there is no runtime folder of the session.
AgentPaths user_paths();

// The per-user install of another user as root sees it, without that user's environment: the
// default folders below `home` (~/.config/veskaloom/agent.toml, ~/.local/state/veskaloom) and
// the runtime folder of the user's session, /run/user/<uid>/veskaloom.
AgentPaths user_paths_of(const std::filesystem::path& home, UserId uid);

// The machine-wide install that the agent service runs with: /etc/veskaloom/agent.toml,
// /var/lib/veskaloom, /run/veskaloom.
AgentPaths system_paths();

// folder/agent.toml, folder/state, folder/run; the folder is used as given.
AgentPaths paths_in_dir(const std::filesystem::path& folder);

// The machine-wide install when running as root or when the agent service is installed (or its
// state cannot be learnt), else the per-user one; then each override replaces its own field,
// unchanged (a relative path stays relative).
AgentPaths resolve_paths(const PathOverrides& overrides);
AgentPaths resolve_paths(const PathOverrides& overrides, ServiceState agent_service, bool root);

// Whether two paths have the same components in the same order (a trailing separator or a
// doubled one makes no difference; nothing else is normalised).
bool same_components(const std::filesystem::path& a, const std::filesystem::path& b);

// Whether the paths are those of the machine-wide install, compared field by field.
bool is_machine_wide(const AgentPaths& paths);

}  // namespace veskaloom::platform
