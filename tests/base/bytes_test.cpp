/*
 * Checks the byte helpers: big-endian loads and stores, strict hex and Base64, comparison of byte
 * ranges, and random sources. Decoders report bad input as an error result, and accepted Base64 is
 * encoded again to check the way back.
 */
#include "base/bytes.hpp"

#include <gtest/gtest.h>

#include "base/random.hpp"
#include "platform/random.hpp"

namespace veskaloom {
namespace {

TEST(Bytes, BigEndianRoundTrip) {
    u8 buffer[8];
    store_be16(buffer, 0x1234);
    // Pins the byte order, as a round trip alone would also pass with the low byte first.
    EXPECT_EQ(buffer[0], 0x12);
    EXPECT_EQ(load_be16(buffer), 0x1234);
    store_be32(buffer, 0xdeadbeef);
    EXPECT_EQ(load_be32(buffer), 0xdeadbeefu);
    store_be64(buffer, 0x0102030405060708ULL);
    EXPECT_EQ(buffer[0], 1);
    EXPECT_EQ(buffer[7], 8);
    EXPECT_EQ(load_be64(buffer), 0x0102030405060708ULL);
}

TEST(Bytes, HexIsStrict) {
    // Digits of either case are read, but only lower case is written.
    EXPECT_EQ(to_hex(*from_hex("00Ff7a")), "00ff7a");
    EXPECT_TRUE(from_hex("").has_value());
    for (const char* bad : {"0", "0g", " 00", "00 "}) EXPECT_TRUE(from_hex(bad).is_error()) << bad;
}

TEST(Bytes, PushHexAppendsTwoLowerCaseDigitsPerByte) {
    std::string text = "t=";
    const u8 bytes[] = {0x00, 0xab, 0x10};
    push_hex(bytes, text);
    EXPECT_EQ(text, "t=00ab10");
    push_hex({}, text);
    EXPECT_EQ(text, "t=00ab10");
}

struct Base64Case {
    const char* text;
    const char* hex;  // nullptr: refused
};

// Zg== holds the bits 011001 100000: the first eight are 0x66 and the four spare ones are zero.
// Zh== ends in 100001 and would give the same byte, so it is refused to keep one text per value.
TEST(Bytes, Base64IsStrict) {
    const Base64Case cases[] = {
        {"", ""},
        {"Zg==", "66"},
        {"Zm8=", "666f"},
        {"Zm9v", "666f6f"},
        {"Zh==", nullptr},    // non-zero spare bits
        {"Zg", nullptr},      // missing padding
        {"Zg=", nullptr},     // short padding
        {"Zm9v\n", nullptr},  // trailing white space
        {"Zm-v", nullptr},    // URL alphabet
        {"Zg===", nullptr},
        {"\xff\xff\xff\xff", nullptr},  // bytes outside ASCII
        {"Zm9\xef", nullptr},
    };
    for (const auto& c : cases) {
        auto decoded = from_base64(c.text);
        if (c.hex == nullptr) {
            EXPECT_TRUE(decoded.is_error()) << c.text;
        } else {
            ASSERT_TRUE(decoded.has_value()) << c.text;
            EXPECT_EQ(to_hex(*decoded), c.hex);
            EXPECT_EQ(to_base64(*decoded), c.text);
        }
    }
}

TEST(Bytes, ConstantTimeEqual) {
    const u8 a[] = {1, 2, 3};
    const u8 b[] = {1, 2, 4};
    EXPECT_TRUE(constant_time_equal(a, a));
    EXPECT_FALSE(constant_time_equal(a, b));
    // The shorter range is a prefix of the longer one, so only the length tells them apart.
    EXPECT_FALSE(constant_time_equal(ByteView(a, 2), ByteView(a, 3)));
}

TEST(Random, SeededIsReproducibleAndSystemFills) {
    SeededRandom x(42), y(42);
    EXPECT_EQ(x.next(), y.next());
    u8 buffer[32] = {};
    ASSERT_TRUE(platform::system_random().fill(buffer));
    u8 zero[32] = {};
    // A random fill of 32 bytes is all zero once in 2^256 tries, so equality would mean that
    // nothing was written.
    EXPECT_FALSE(constant_time_equal(buffer, zero));
}

}  // namespace
}  // namespace veskaloom
