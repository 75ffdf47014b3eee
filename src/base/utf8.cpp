#include "base/utf8.hpp"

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

}  // namespace veskaloom
