#pragma once
// Process-wide logging set-up, console mode or file mode, and the reader of the recent log
// that bug reports send. The logger is installed at most once per process and is never torn
// down; until then every event is discarded.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "agent/logging/log_ring.hpp"
#include "base/log_targets.hpp"
#include "base/result.hpp"
#include "platform/paths.hpp"

namespace veskaloom::logging {

inline constexpr std::string_view k_log_target = log::k_logging_target;

// Console mode: events go to standard error and into the process's LogRing, as text or as
// JSON lines. Called at most once per process, before the foreground command runs.
void init_logging(std::string_view level_text, bool json);

// The agent service's log file: "veskaloom.log" in the "logs" folder of the state folder.
std::filesystem::path log_file_path(const platform::AgentPaths& paths);

// Agent service set-up: makes the "logs" folder private (its error is returned plain), refuses
// one that belongs to another user or that others can write to, then file mode on
// log_file_path at `level_text`.
Result<void> open_service_log(const platform::AgentPaths& paths, std::string_view level_text);

// File mode on any log file: text lines appended to `log_path` (created 0600; a symbolic link
// there is refused), rotated past k_log_rotate_bytes, filtered by `level_text` as
// build_log_filter reads it (a service passes its agent.toml's level, config::load_log_level).
// Fails with "cannot write <path>" when the file cannot be opened, and when a logger is already
// installed. The first success makes `log_path` the active log file.
Result<void> init_file_logging(std::string_view level_text, const std::filesystem::path& log_path);

// The log file of the first successful file-mode set-up in this process, if any.
std::optional<std::filesystem::path> active_log_file();

// The recent log for a bug report: the active log file's last k_log_ring_capacity bytes in
// file mode, else the ring's contents. Starts with a whole line; never fails.
std::string read_recent_log();

// The ring's contents as text, without a first line that was cut by the ring.
std::string read_ring_text(const LogRing& ring);

}  // namespace veskaloom::logging
