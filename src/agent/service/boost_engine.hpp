#pragma once
// Boost routing's engine as its service sees it: a function that runs until the service asks
// it to stop, or until it fails.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/poplist/ed25519.hpp"
#include "agent/runtime/agent_start.hpp"
#include "base/result.hpp"
#include "platform/paths.hpp"

namespace veskaloom::service {

inline constexpr std::string_view k_boost_adapter_name = "Veskaloom boost routing";

// What the boost service hands its engine, read-only.
struct BoostSettings {
    platform::AgentPaths paths;                           // of the machine-wide install
    std::vector<poplist::Ed25519PublicKey> trusted_keys;  // [poplist] trusted_keys
    std::string adapter_name;
    std::optional<std::filesystem::path> pop_list_file;  // [poplist] file
    u64 tcp_buffer_budget = 0;                           // bytes: [l4] tcp_buffer_mib MiB
    std::optional<u16> probe_port;                       // none for the service
};

// Runs boost routing on a runtime of its own on the calling thread until `stop` fires (or its
// sender goes), then returns success; an error when it cannot run on.
using BoostEngine = std::function<Result<void>(const BoostSettings&, runtime::StopSignal)>;

// The engine of this program.
Result<void> run_boost_engine(const BoostSettings& settings, runtime::StopSignal stop);

}  // namespace veskaloom::service
