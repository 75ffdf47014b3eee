#pragma once
// The control plane's base URL as configured, checked and normalised before any request is
// built on it: requests append a path that begins with "/".

#include <string>
#include <string_view>

#include "base/result.hpp"

namespace veskaloom::api {

// The text with white space at both ends and every trailing "/" removed. It must start with
// "https://", or with "http://" when its host is this machine (localhost, [::1] or 127.x.y.z,
// with or without a port), hold at least one character after "://", hold no white space or
// control character and be at most 2048 bytes. Failures (kind invalid_input), with the trimmed
// text: "<url> must start with https://", "<url> must start with https:// (plain http is
// allowed only to this machine)", "<url> is not a valid URL".
Result<std::string> normalize_api_url(std::string_view text);

}  // namespace veskaloom::api
