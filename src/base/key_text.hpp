#pragma once
// 32-byte keys as Base64 text: the agent's identity, PoP keys and the ids in state files.

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.hpp"

namespace veskaloom {

using Key32 = std::array<u8, 32>;

// The 44-character standard Base64 form with padding.
std::string encode_key_base64(ByteView key);
// Trims white space, then takes only the strict Base64 form (at most 128 characters,
// canonical padding) of exactly 32 bytes. No detail on failure: callers word their own. The
// decoded bytes are wiped from the working buffer.
std::optional<Key32> decode_key_base64(std::string_view text);

}  // namespace veskaloom
