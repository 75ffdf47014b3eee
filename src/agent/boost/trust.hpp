#pragma once
// The boost engine runs as root and routes the addresses of lists verified with the trusted
// keys of the machine-wide agent.toml. Those keys decide what traffic of this computer is taken
// into the adapter, so the file may come only from root.

#include <filesystem>

#include "base/result.hpp"

namespace veskaloom::boost {

// Whether the machine-wide configuration file may be trusted: its folder, and the file when it
// exists (without it no list verifies), belong to root and no one else may write to them.
// Fails with "cannot trust <path>: <why>" (kind permission_denied; the reasons of
// platform::check_root_only), or the system error of looking at the folder.
Result<void> check_trusted_config(const std::filesystem::path& config_file);

}  // namespace veskaloom::boost
