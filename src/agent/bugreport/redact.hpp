#pragma once
// User names taken out of the paths in what a bug report carries: its diagnostics and its log
// excerpts leave this computer.

#include <string>
#include <string_view>

#include "json/output.hpp"

namespace veskaloom::bugreport {

// The text with the user name after each "\Users\", "/home/" and "/Users/" (case matters)
// replaced by "(user)": what follows the marker's separators up to a quote, an apostrophe, a
// separator or a line end.
std::string redact_user_paths(std::string_view text);

// The value with redact_user_paths applied to every string in it (member names kept).
json::Value redact_json_strings(json::Value value);

}  // namespace veskaloom::bugreport
