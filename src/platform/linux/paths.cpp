/*
 * Works out where the agent keeps its configuration, state and runtime files, either machine-wide
 * or for one user. resolve_paths picks one of the two sets from the service's state and the
 * effective user, then lays the caller's overrides over it. is_machine_wide goes the other way and
 * tells whether a finished set equals the system one.
 */
#include "platform/paths.hpp"

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>

namespace veskaloom::platform {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view k_product = "veskaloom";

// Unset, empty and relative values all count as absent.
std::optional<fs::path> absolute_dir_from_env(const char* variable) {
    const char* value = std::getenv(variable);
    if (value == nullptr || value[0] != '/') return std::nullopt;
    return fs::path(value);
}

// An XDG base folder: the variable when it holds an absolute path (relative ones are invalid
// by the XDG rules), else the default below the home folder.
std::optional<fs::path> xdg_dir(const char* variable, const char* below_home) {
    if (auto dir = absolute_dir_from_env(variable)) return dir;
    if (auto home = absolute_dir_from_env("HOME")) return *home / below_home;
    return std::nullopt;
}

// Without a base the result is relative, "./veskaloom", and so depends on the working folder.
fs::path product_dir(const std::optional<fs::path>& base) { return base.value_or(fs::path(".")) / k_product; }

}  // namespace

fs::path product_dir_from_env(const char* variable) { return product_dir(absolute_dir_from_env(variable)); }

AgentPaths user_paths() {
    AgentPaths paths;
    paths.config_file = product_dir(xdg_dir("XDG_CONFIG_HOME", ".config")) / "agent.toml";
    paths.state_dir = product_dir(xdg_dir("XDG_STATE_HOME", ".local/state"));
    auto runtime = absolute_dir_from_env("XDG_RUNTIME_DIR");
    paths.runtime_dir = runtime ? *runtime / k_product : paths.state_dir / "run";
    return paths;
}

// Reads nothing from the environment, whose XDG variables belong to the current process. For uid
// 1000 the runtime folder is /run/user/1000/veskaloom.
AgentPaths user_paths_of(const fs::path& home, UserId uid) {
    return {home / ".config" / k_product / "agent.toml", home / ".local/state" / k_product,
            fs::path("/run/user") / std::to_string(uid) / k_product};
}

AgentPaths system_paths() {
    return {fs::path("/etc") / k_product / "agent.toml", fs::path("/var/lib") / k_product,
            fs::path("/run") / k_product};
}

AgentPaths paths_in_dir(const fs::path& folder) {
    return {folder / "agent.toml", folder / "state", folder / "run"};
}

AgentPaths resolve_paths(const PathOverrides& overrides, ServiceState agent_service, bool root) {
    // A failed query counts as an installed service.
    AgentPaths paths = root || agent_service != ServiceState::NotInstalled ? system_paths() : user_paths();
    // Each override replaces its own path and nothing else: a new state_dir does not move a
    // runtime_dir that user_paths placed below the default one.
    if (overrides.config_file) paths.config_file = *overrides.config_file;
    if (overrides.state_dir) paths.state_dir = *overrides.state_dir;
    if (overrides.runtime_dir) paths.runtime_dir = *overrides.runtime_dir;
    return paths;
}

AgentPaths resolve_paths(const PathOverrides& overrides) {
    return resolve_paths(overrides, query_service_state(k_agent_service), ::geteuid() == 0);
}

// Compares names one by one, so "/run/x/" equals "/run/x". The disk is not consulted: symbolic
// links and ".." are not resolved.
bool same_components(const fs::path& a, const fs::path& b) {
    auto next = [](fs::path::const_iterator it, fs::path::const_iterator end) {
        while (it != end && it->empty()) ++it;  // the empty name after a trailing separator
        return it;
    };
    auto ia = next(a.begin(), a.end()), ib = next(b.begin(), b.end());
    while (ia != a.end() && ib != b.end()) {
        if (ia->native() != ib->native()) return false;
        ia = next(++ia, a.end());
        ib = next(++ib, b.end());
    }
    // Both must be used up, or a folder would equal its own subfolder.
    return ia == a.end() && ib == b.end();
}

bool is_machine_wide(const AgentPaths& paths) {
    const AgentPaths system = system_paths();
    return same_components(paths.config_file, system.config_file) &&
           same_components(paths.state_dir, system.state_dir) &&
           same_components(paths.runtime_dir, system.runtime_dir);
}

}  // namespace veskaloom::platform
