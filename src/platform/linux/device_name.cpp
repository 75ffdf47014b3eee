/*
 * Reads the host name and reduces free text to characters fit for a device name, judged by Unicode
 * properties rather than ASCII ranges.
 */
#include "platform/device_name.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <string_view>

namespace veskaloom::platform {

namespace {

bool is_number(UChar32 c) {
    const auto type = static_cast<UCharCategory>(u_charType(c));
    return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

bool keeps(UChar32 c) {
    return u_hasBinaryProperty(c, UCHAR_ALPHABETIC) || is_number(c) ||
           std::u32string_view(U" ._()+-").find(static_cast<char32_t>(c)) != std::u32string_view::npos;
}

}  // namespace

std::string host_name() {
    char name[HOST_NAME_MAX + 1] = {};
    // The last byte is withheld from the call and stays zero, so the name is terminated even if it
    // fills the rest.
    if (::gethostname(name, sizeof name - 1) != 0) return {};
    return name;
}

// The limit counts code points, not bytes. Ill-formed UTF-8 makes c negative and is dropped
// without counting, like an unwanted character: "a/éb" with limit 2 gives "aé", three bytes.
std::string clean_device_name(std::string_view text, std::size_t limit) {
    std::string kept;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int64_t>(text.size());
    std::size_t count = 0;
    for (std::int64_t offset = 0; offset < length && count < limit;) {
        const std::int64_t start = offset;
        UChar32 c;
        U8_NEXT(bytes, offset, length, c);
        if (c < 0 || !keeps(c)) continue;
        kept.append(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(offset - start)));
        ++count;
    }
    return kept;
}

}  // namespace veskaloom::platform
