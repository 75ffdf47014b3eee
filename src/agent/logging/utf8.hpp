#pragma once
// Log text that came from outside (field values, file tails) made valid UTF-8.

#include <string>
#include <string_view>

namespace veskaloom::logging {

bool is_ascii(std::string_view bytes);

// The bytes as UTF-8 text, each ill-formed sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace veskaloom::logging
