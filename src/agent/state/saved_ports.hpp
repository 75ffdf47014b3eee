#pragma once
// `ports.toml`: port and PROXY choices made in the app that `agent.toml` did not take (the
// system refused the write), each with the value `agent.toml` held when it was made. A choice
// applies only while `agent.toml` still holds that value, so a later hand edit always wins.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "agent/config/config.hpp"
#include "base/bytes.hpp"
#include "base/result.hpp"

namespace veskaloom::state {

struct SavedPort {
    std::string id;                         // the tunnel id in decimal
    u16 port = 0;                           // 1..65535
    std::optional<std::string> instead_of;  // the tunnel's `local` text at the time, if any

    bool operator==(const SavedPort&) const = default;
};

struct SavedProxy {
    std::string id;
    config::ProxySetting to;
    config::ProxySetting instead_of;  // the setting agent.toml gave the same transport

    bool operator==(const SavedProxy&) const = default;
};

struct SavedPorts {
    std::vector<SavedPort> tunnel;
    std::vector<SavedProxy> proxy;

    bool operator==(const SavedPorts&) const = default;
};

// Never fails: a missing or oversized (above 262144 bytes) file gives two empty lists
// silently, an unreadable or broken one with a warning. One bad entry discards the file.
SavedPorts load_saved_ports(const std::filesystem::path& path);

Result<void> save_saved_ports(const std::filesystem::path& path, const SavedPorts& saved);

// Applies the saved choices that still apply to the loaded configuration, in file order (ports
// first, then PROXY settings); a tunnel the configuration lacks is added. Writes nothing, logs
// nothing of its own, and passes over entries it cannot use.
void apply_saved_ports(const std::filesystem::path& path, config::Config& config);

}  // namespace veskaloom::state
