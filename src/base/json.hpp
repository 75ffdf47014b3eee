#pragma once
// Strict JSON parsing for documents that come from files and peers.

#include <nlohmann/json.hpp>
#include <string_view>

#include "base/result.hpp"

namespace veskaloom {

// Parses one whole JSON document. Refuses a key given twice in one object ("duplicate field
// `key`"), and any text after the document other than white space.
Result<nlohmann::json> parse_json(std::string_view text);

}  // namespace veskaloom
