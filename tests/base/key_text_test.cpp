/*
 * Checks the text form of 32-byte keys: decoding takes padded standard base64 with white space
 * around it but not inside it, and encoding gives text that decodes to the same key.
 */
#include "base/key_text.hpp"

#include <gtest/gtest.h>

namespace veskaloom {
namespace {

TEST(DecodeKeyBase64, IsStrict) {
    const std::string key = "dwdtCnMYpX08FsFyUbJmRd9ML4frwJkqsXf7pR25LCo=";
    for (const std::string& good :
         {key, " \t" + key + "\r\n", std::string(80, ' ') + key + std::string(4, '\n')})
        EXPECT_TRUE(decode_key_base64(good)) << good;
    const std::string thirty_one = to_base64(ByteBuffer(31, 7));
    const std::string thirty_three = to_base64(ByteBuffer(33, 7));
    // A key fills 256 of the 258 bits in its 43 characters, so the last two must be zero: `o` is
    // 101000 and passes, `p` is 101001 and is refused.
    for (const std::string& bad :
         {std::string(), std::string("   "), key.substr(0, 43), key + "=", thirty_one, thirty_three,
          key.substr(0, 42) + "p=", key.substr(0, 20) + " " + key.substr(20), "-_" + key.substr(2),
          to_base64(ByteBuffer(96, 1)) + "AAAA"})
        EXPECT_FALSE(decode_key_base64(bad)) << bad;
}

TEST(EncodeKeyBase64, IsStandardBase64WithPadding) {
    Key32 key{};
    key[31] = 0xff;
    EXPECT_EQ(encode_key_base64(key), "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAP8=");
    EXPECT_EQ(decode_key_base64(encode_key_base64(key)), key);
}

}  // namespace
}  // namespace veskaloom
