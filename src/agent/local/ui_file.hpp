#pragma once
// local-ui.json in the state folder: the app token, and the port and process of the agent that
// serves the app page right now (both null when none does). The file outlives the agent, so a
// restarted agent keeps its token and the pages that hold it go on working.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/random.hpp"
#include "base/result.hpp"
#include "platform/paths.hpp"

namespace veskaloom::local {

inline constexpr std::string_view k_ui_file_name = "local-ui.json";
inline constexpr u32 k_ui_file_format = 1;

struct UiFile {
    u32 format = k_ui_file_format;
    std::string token;
    std::optional<u16> port;
    std::optional<u32> pid;

    bool operator==(const UiFile&) const = default;
};

std::filesystem::path ui_file_path(const platform::AgentPaths& paths);

// The members format, token, port and pid in this order, indented by two spaces, with no line
// break after the closing brace; an absent port or pid is null.
std::string format_ui_file(const UiFile& file);

// The token stored in the text, when the text is one JSON object of format 1 (with the members
// format and token, and port and pid numbers or null) whose token is 64 lowercase hex digits.
std::optional<std::string> stored_ui_token(std::string_view text);

// The token of an existing local-ui.json, or a new one from `random` when there is no file or it
// is unreadable, not a regular file, not a UiFile of format 1, or its token is not 64 lowercase
// hex digits; none only when `random` fails. Logs nothing.
std::optional<std::string> load_or_create_ui_token(const platform::AgentPaths& paths, RandomSource& random);

// Makes sure the state folder exists and is private and safe for a secret, then replaces
// local-ui.json whole, readable by this user alone (0600). Errors: the folder's error, or the
// write error after "cannot write <path>".
Result<void> write_local_ui_file(const platform::AgentPaths& paths, const UiFile& file);

}  // namespace veskaloom::local
