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

// Reads a whole local-ui.json text: one object with format (u32) and token (text) required,
// port (u16) and pid (u32) null or missing for none, unknown keys passed over; or an array of
// exactly these four values in this order. A repeated key, a value of the wrong type or range,
// any other value or trailing text fails with the JSON reader's message.
Result<UiFile> read_ui_file(std::string_view text);

// The token stored in the text, when the text is a UiFile of format 1 whose token is 64
// lowercase hex digits.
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
