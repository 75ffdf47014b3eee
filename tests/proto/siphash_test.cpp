/*
 * Checks the SipHash functions against results from elsewhere: fixed vectors, libsodium and
 * another implementation. siphash24_zeroing hashes its input as if the 8 bytes at a given offset
 * were zero. The first test puts that offset at the end of the input to get the plain hash, and
 * the last moves it through the data. The fixture initialises libsodium before the tests run.
 */
#include "proto/siphash.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <array>

#include "base/bytes.hpp"
#include "base/random.hpp"

namespace veskaloom::proto {
namespace {

// The published SipHash-2-4 vectors: key 00..0f, message 00..(n-1) for n = 0..63, output bytes.
constexpr const char* k_reference[64] = {
    "310e0edd47db6f72", "fd67dc93c539f874", "5a4fa9d909806c0d", "2d7efbd796666785", "b7877127e09427cf",
    "8da699cd64557618", "cee3fe586e46c9cb", "37d1018bf50002ab", "6224939a79f5f593", "b0e4a90bdf82009e",
    "f3b9dd94c5bb5d7a", "a7ad6b22462fb3f4", "fbe50e86bc8f1e75", "903d84c02756ea14", "eef27a8e90ca23f7",
    "e545be4961ca29a1", "db9bc2577fcc2a3f", "9447be2cf5e99a69", "9cd38d96f0b3c14b", "bd6179a71dc96dbb",
    "98eea21af25cd6be", "c7673b2eb0cbf2d0", "883ea3e395675393", "c8ce5ccd8c030ca8", "94af49f6c650adb8",
    "eab8858ade92e1bc", "f315bb5bb835d817", "adcf6b0763612e2f", "a5c91da7acaa4dde", "716595876650a2a6",
    "28ef495c53a387ad", "42c341d8fa92d832", "ce7cf2722f512771", "e37859f94623f3a7", "381205bb1ab0e012",
    "ae97a10fd434e015", "b4a31508beff4d31", "81396229f0907902", "4d0cf49ee5d4dcca", "5c73336a76d8bf9a",
    "d0a704536ba93e0e", "925958fcd6420cad", "a915c29bc8067318", "952b79f3bc0aa6d4", "f21df2e41d4535f9",
    "87577519048f53a9", "10a56cf5dfcd9adb", "eb75095ccd986cd0", "51a9cb9ecba312e6", "96afadfc2ce666c7",
    "72fe52975a4364ee", "5a1645b276d592a1", "b274cb8ebf87870a", "6f9bb4203de7b381", "eaecb2a30b22a87f",
    "9924a43cc1315724", "bd838d3aafbf8db7", "0b1a2a3265d51aea", "135079a3231ce660", "932b2846e4d70666",
    "e1915f5cb1eca46c", "f325965ca16d629f", "575ff28e60381be5", "724506eb4c328a95",
};

// Writes the lowest byte first, the order in which SipHash output bytes are published and
// libsodium stores them, so the strings compare directly. For example, the value 1 gives
// 0100000000000000.
std::string le_hex(u64 value) {
    u8 bytes[8];
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<u8>(value >> (8 * i));
    return to_hex(bytes);
}

class SipHash : public ::testing::Test {
protected:
    // sodium_init() returns 0 the first time, 1 when the library was already initialised and -1 on
    // failure, so 1 has to pass too.
    static void SetUpTestSuite() { ASSERT_GE(sodium_init(), 0); }
};

TEST_F(SipHash, MatchesTheReferenceVectorsAndLibsodium) {
    std::array<u8, 16> key;
    std::array<u8, 64> message;
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<u8>(i);
    for (std::size_t i = 0; i < message.size(); ++i) message[i] = static_cast<u8>(i);
    for (std::size_t n = 0; n < 64; ++n) {
        // Each length is a prefix of the same message, so n = 0 hashes no bytes and n = 63 leaves
        // out the last one.
        const ByteView input(message.data(), n);
        // A field past the end zeroes nothing.
        EXPECT_EQ(le_hex(siphash24_zeroing(key, input, n)), k_reference[n]) << "length " << n;
        // Running libsodium on the same vectors also checks the reference that the zeroing test
        // below relies on.
        u8 sodium_out[crypto_shorthash_siphash24_BYTES];
        crypto_shorthash_siphash24(sodium_out, input.data(), n, key.data());
        EXPECT_EQ(to_hex(sodium_out), k_reference[n]) << "length " << n;
    }
}

// SipHash-1-3 with an all-zero key against an independent implementation (the string hash of
// CPython 3.11 with hash randomisation off), message 00..(n-1).
TEST_F(SipHash, OneThreeMatchesAnIndependentImplementation) {
    const std::array<u8, 16> key{};
    std::array<u8, 16> message;
    for (std::size_t i = 0; i < message.size(); ++i) message[i] = static_cast<u8>(i);
    // The lengths lie around the 8-byte word: 7 and 15 leave a tail of 7 bytes, the longest there
    // is, and 8 leaves none. The results are compared as integers, so byte order plays no part
    // here.
    const std::pair<std::size_t, u64> cases[] = {
        {1, 0x68a914128e01e473},  {7, 0x2f098ab0c751325a},  {8, 0xead411e67ebe2eea},
        {13, 0xa0cf3211850f8e0d}, {15, 0xf30eb725bb91c9ea},
    };
    for (const auto& [length, expected] : cases)
        EXPECT_EQ(siphash13(key, ByteView(message.data(), length)), expected) << "length " << length;
}

// Zeroing a field while hashing equals hashing a copy with that field cleared, wherever the
// field falls relative to word boundaries and the end.
TEST_F(SipHash, ZeroedFieldEqualsHashOfZeroedCopy) {
    // The fixed seed gives the same key and data in each run, so a failure can be repeated from
    // the printed length and offset.
    SeededRandom random(7);
    std::array<u8, 16> key;
    ASSERT_TRUE(random.fill(key).has_value());
    ByteBuffer data(200);
    ASSERT_TRUE(random.fill(data).has_value());
    for (std::size_t length : {8u, 15u, 16u, 28u, 31u, 32u, 33u, 100u, 200u}) {
        // The field stays wholly inside the input. Length 8 allows only offset 0, while length 16
        // allows 0 to 8; at offset 3 the field covers bytes 3 to 10 and so touches two words.
        for (std::size_t at = 0; at + 8 <= length; ++at) {
            // The copy is made anew for each offset, so only one field is zero at a time. The
            // function under test gets the untouched data.
            ByteBuffer copy(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(length));
            std::fill_n(copy.begin() + static_cast<std::ptrdiff_t>(at), 8, u8{0});
            u8 expected[8];
            crypto_shorthash_siphash24(expected, copy.data(), copy.size(), key.data());
            EXPECT_EQ(le_hex(siphash24_zeroing(key, ByteView(data).first(length), at)), to_hex(expected))
                << "length " << length << " field at " << at;
        }
    }
}

}  // namespace
}  // namespace veskaloom::proto
