#pragma once
// The control plane's common error body: {"error": {"code": "...", "details": ...}}.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "base/bytes.hpp"

namespace veskaloom::api {

// At most this many characters of a code are kept.
inline constexpr std::size_t k_error_code_limit = 64;

struct ApiErrorDetail {
    std::string code;        // its first k_error_code_limit characters
    nlohmann::json details;  // null when the member is missing
};

// None when the body is not one JSON value (white space may follow it), has no `error` object
// at the top, or that object's `code` is not a string.
std::optional<ApiErrorDetail> parse_api_error(ByteView body);

}  // namespace veskaloom::api
