/*
 * Turns spaced hex text into bytes, and messages into bodies or error texts, so that codec tests
 * can state both as plain literals. A failed check here is non-fatal: the calling test goes on
 * with whatever the helper returns.
 */
#pragma once
// Small helpers shared by the codec tests.

#include <gtest/gtest.h>

#include <string_view>

#include "base/bytes.hpp"
#include "proto/control.hpp"

namespace veskaloom::proto::test {

inline ByteBuffer hex(std::string_view text) {
    std::string digits;
    for (char c : text)
        if (c != ' ') digits.push_back(c);
    auto bytes = from_hex(digits);
    EXPECT_TRUE(bytes.has_value()) << text;
    return bytes.has_value() ? *bytes : ByteBuffer{};
}

// Encodes a body or fails the test.
inline ByteBuffer encode(const Message& message) {
    // The buffer has exactly the predicted length, so a message_encoded_len that disagrees with
    // encode_message fails here.
    ByteBuffer out(message_encoded_len(message));
    auto written = encode_message(message, out);
    EXPECT_TRUE(written.has_value()) << (written ? "" : written.error().text());
    if (written) {
        EXPECT_EQ(*written, out.size());
    }
    return out;
}

inline std::string decode_error_text(ByteView body) {
    auto decoded = decode_message(body);
    return decoded ? "ok" : decoded.error().text();
}

}  // namespace veskaloom::proto::test
