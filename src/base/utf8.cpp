#include "base/utf8.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>

namespace veskaloom {

bool is_valid_utf8(std::string_view text) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    if (text.size() != static_cast<std::size_t>(length)) return false;
    std::int32_t offset = 0;
    while (offset < length) {
        UChar32 code_point;
        U8_NEXT(bytes, offset, length, code_point);
        if (code_point < 0) return false;
    }
    return true;
}

std::string_view trim_white_space(std::string_view text) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    if (text.size() > INT32_MAX) return text;
    std::int32_t begin = 0, end = static_cast<std::int32_t>(text.size());
    while (begin < end) {
        std::int32_t next = begin;
        UChar32 code_point;
        U8_NEXT(bytes, next, end, code_point);
        if (code_point < 0 || !u_isUWhiteSpace(code_point)) break;
        begin = next;
    }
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

}  // namespace veskaloom
