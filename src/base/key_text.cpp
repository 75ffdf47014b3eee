/*
 * Converts keys to and from Base64 text.
 */
#include "base/key_text.hpp"

#include <algorithm>

#include "base/utf8.hpp"

namespace veskaloom {

namespace {
constexpr std::size_t k_key_text_limit = 128;
}

std::string encode_key_base64(ByteView key) { return to_base64(key); }

std::optional<Key32> decode_key_base64(std::string_view text) {
    text = trim_white_space(text);
    // Applied after trimming, so surrounding white space does not count towards the limit.
    if (text.size() > k_key_text_limit) return std::nullopt;
    auto decoded = from_base64(text);
    if (!decoded) return std::nullopt;
    // Set up before the size check, so a result of the wrong length is wiped too.
    WipeOnExit wipe(*decoded);
    if (decoded->size() != 32) return std::nullopt;
    Key32 key;
    std::copy(decoded->begin(), decoded->end(), key.begin());
    return key;
}

}  // namespace veskaloom
