#pragma once
// Pieces of the bug report: the excerpt of one log it carries, and the control plane's answer
// when it took the report.

#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "json/output.hpp"

namespace veskaloom::local::views {

struct LogExcerpt {
    std::string name;  // the log file's name, such as "veskaloom.log"
    std::string text;
};

// {"name", "text"} as a value tree.
json::Value log_excerpt_value(const LogExcerpt& excerpt);

// The report id in the body of the control plane's 201 answer to an uploaded report: an object
// whose `id` is an integer from 0 to 2^64 - 1 written without sign, fraction or exponent (other
// keys passed over, `id` twice refused), or an array holding only that integer. Anything else,
// or anything but white space after it, fails with the JSON reader's message.
Result<u64> read_created(std::string_view body);

}  // namespace veskaloom::local::views
