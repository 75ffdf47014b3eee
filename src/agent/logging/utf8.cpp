/*
 * Turns arbitrary bytes into valid UTF-8 by a round trip through UTF-16, with a shortcut that
 * copies pure ASCII unchanged.
 */
#include "agent/logging/utf8.hpp"

#include <unicode/ustring.h>
#include <unicode/utypes.h>

#include <algorithm>
#include <vector>

namespace veskaloom::logging {

bool is_ascii(std::string_view bytes) {
    return std::all_of(bytes.begin(), bytes.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::string utf8_lossy(std::string_view bytes) {
    if (is_ascii(bytes)) return std::string(bytes);
    // Through UTF-16, where ICU substitutes every maximal ill-formed subpart.
    std::vector<UChar> wide(bytes.size());
    int32_t wide_length = 0;
    UErrorCode status = U_ZERO_ERROR;
    // UTF-8 never yields more UTF-16 units than it has bytes, and U+FFFD is one unit, so a buffer
    // of the input's length is enough.
    u_strFromUTF8WithSub(wide.data(), static_cast<int32_t>(wide.size()), &wide_length, bytes.data(),
                         static_cast<int32_t>(bytes.size()), 0xFFFD, nullptr, &status);
    if (U_FAILURE(status)) return {};
    // A UTF-16 unit needs at most three UTF-8 bytes; a surrogate pair needs four and gets six.
    std::string text(static_cast<std::size_t>(wide_length) * 3, '\0');
    int32_t text_length = 0;
    status = U_ZERO_ERROR;
    u_strToUTF8(text.data(), static_cast<int32_t>(text.size()), &text_length, wide.data(),
                wide_length, &status);
    if (U_FAILURE(status)) return {};
    text.resize(static_cast<std::size_t>(text_length));
    return text;
}

}  // namespace veskaloom::logging
