/*
 * Converts bytes to and from hex and Base64, and compares and wipes memory through libsodium. The
 * decoders take untrusted text and give either the complete bytes or an invalid_data error, never
 * a partial result. Hex is done by hand, one nibble at a time.
 */
#include "base/bytes.hpp"

#include <sodium.h>

#include <algorithm>

namespace veskaloom {

namespace {
// Gives 0 to 15, or -1 for anything else, which from_hex() tests before it shifts.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
}  // namespace

std::string to_hex(ByteView bytes) {
    std::string text;
    push_hex(bytes, text);
    return text;
}

void push_hex(ByteView bytes, std::string& out) {
    static constexpr char digits[] = "0123456789abcdef";
    out.reserve(out.size() + bytes.size() * 2);
    for (u8 b : bytes) {
        // 0x3c gives '3' (0x3c >> 4 = 3), then 'c' (0x3c & 0xf = 12).
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0xf]);
    }
}

Result<ByteBuffer> from_hex(std::string_view text) {
    // An even length keeps text[2 * i + 1] in range below.
    if (text.size() % 2 != 0) return Error("odd number of hex digits", ErrorKind::invalid_data);
    ByteBuffer bytes(text.size() / 2);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        int hi = hex_value(text[2 * i]);
        int lo = hex_value(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return Error("invalid hex digit", ErrorKind::invalid_data);
        bytes[i] = static_cast<u8>((hi << 4) | lo);
    }
    return bytes;
}

std::string to_base64(ByteView bytes) {
    // The encoded length counts the NUL: 3 bytes need 4 characters plus 1, so 5, cut back to 4
    // below.
    std::string text(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(text.data(), text.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    text.pop_back();  // the terminating NUL
    return text;
}

Result<ByteBuffer> from_base64(std::string_view text) {
    // libsodium 1.0.18 decodes some bytes above 0x7f as if they were letters; only the
    // alphabet and padding may reach it.
    const bool in_alphabet = std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
               c == '/' || c == '=';
    });
    if (!in_alphabet) return Error("invalid base64", ErrorKind::invalid_data);
    // An upper bound: 4 characters make at most 3 bytes, and the extra 3 cover an incomplete
    // group. 8 characters reserve 9 bytes and decode to at most 6.
    ByteBuffer bytes(text.size() / 4 * 3 + 3);
    std::size_t length = 0;
    const char* end = nullptr;
    // libsodium refuses bad padding and non-zero spare bits; `end` catches trailing text.
    if (sodium_base642bin(bytes.data(), bytes.size(), text.data(), text.size(), nullptr, &length, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size()) {
        return Error("invalid base64", ErrorKind::invalid_data);
    }
    // Drops the unused tail of that bound.
    bytes.resize(length);
    return bytes;
}

bool constant_time_equal(ByteView a, ByteView b) {
    // Different lengths return early, so timing can reveal a length mismatch but not content.
    if (a.size() != b.size()) return false;
    // An empty view may have a null data pointer, which is not passed on.
    if (a.empty()) return true;
    return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

void secure_wipe(void* data, std::size_t size) { sodium_memzero(data, size); }

}  // namespace veskaloom
