/*
 * Decodes UTF-8 with ICU's U8 macros, which advance a 32-bit offset and give a negative code point
 * for an ill-formed sequence. utf8_lossy() walks its input through utf8_next(), whose sign tells
 * good bytes from bad and whose magnitude is the step. The functions that return a view point into
 * the caller's text.
 */
#include "base/utf8.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>

namespace veskaloom {

bool is_valid_utf8(std::string_view text) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    // A size above INT32_MAX does not survive the cast there and back, so such a text is refused
    // instead of being read with a wrong length.
    if (text.size() != static_cast<std::size_t>(length)) return false;
    std::int32_t offset = 0;
    while (offset < length) {
        UChar32 code_point;
        U8_NEXT(bytes, offset, length, code_point);
        if (code_point < 0) return false;
    }
    return true;
}

// Needs at least one byte, because the macro reads the first without a check. The bytes E2 82, a
// three-byte character cut short, give -2.
int utf8_next(std::string_view text) {
    // No character is longer than four bytes, and neither is a maximal ill-formed subsequence.
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(std::min<std::size_t>(text.size(), 4));
    std::int32_t offset = 0;
    UChar32 code_point;
    U8_NEXT(bytes, offset, length, code_point);
    return code_point < 0 ? -offset : offset;
}

std::string utf8_lossy(std::string_view bytes) {
    std::string text;
    text.reserve(bytes.size());
    while (!bytes.empty()) {
        const int length = utf8_next(bytes);
        // One bad byte becomes three, so the result can outgrow the reserved size.
        if (length < 0)
            text += "\xEF\xBF\xBD";
        else
            text.append(bytes.substr(0, static_cast<std::size_t>(length)));
        bytes.remove_prefix(static_cast<std::size_t>(length < 0 ? -length : length));
    }
    return text;
}

std::string_view trim_white_space(std::string_view text) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    if (text.size() > INT32_MAX) return text;
    std::int32_t begin = 0, end = static_cast<std::int32_t>(text.size());
    while (begin < end) {
        std::int32_t next = begin;
        UChar32 code_point;
        U8_NEXT(bytes, next, end, code_point);
        // An ill-formed sequence is not white space: it ends the trimming and stays in the text.
        if (code_point < 0 || !u_isUWhiteSpace(code_point)) break;
        begin = next;
    }
    // Bounded by `begin`, so a text of nothing but white space, where begin has reached end, skips
    // this loop and gives an empty view.
    while (end > begin) {
        std::int32_t previous = end;
        UChar32 code_point;
// ICU's macro casts in the C way.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wold-style-cast"
        U8_PREV(bytes, begin, previous, code_point);
#pragma GCC diagnostic pop
        if (code_point < 0 || !u_isUWhiteSpace(code_point)) break;
        end = previous;
    }
    return text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

std::string_view first_characters(std::string_view text, std::size_t limit) {
    std::size_t seen = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool starts_character = (static_cast<std::uint8_t>(text[i]) & 0xC0) != 0x80;
        if (starts_character && seen++ == limit) return text.substr(0, i);
    }
    return text;
}

}  // namespace veskaloom
