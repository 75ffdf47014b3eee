/*
 * Checks the 28-byte envelope header that precedes each payload, and the MAC stored inside it. The
 * decode tests work on buffers laid out by hand in datagram(), independent of encode_envelope, so
 * an error shared by encoder and decoder would show. The MAC tests compare envelope_mac with
 * libsodium, then cover sealing and verifying. Decoding and MAC checking are separate calls:
 * decode_envelope takes no key.
 */
#include "proto/envelope.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <array>

#include "base/random.hpp"

namespace veskaloom::proto {
namespace {

constexpr std::array<u8, 16> k_key = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// Lays out version at 0, kind at 1, entry PoP at 2, session at 4, sequence at 12 and MAC at 20 to
// 27, numbers big-endian. mac_byte goes into the last MAC byte, so a check that looked at just the
// first bytes would miss it.
ByteBuffer datagram(u8 version, u8 kind, u16 pop, u64 session, u64 sequence, u8 mac_byte,
                    std::size_t payload_len = 0) {
    ByteBuffer out(k_envelope_header_len + payload_len, 0);
    out[0] = version;
    out[1] = kind;
    store_be16(&out[2], pop);
    store_be64(&out[4], session);
    store_be64(&out[12], sequence);
    out[27] = mac_byte;
    return out;
}

struct DecodeCase {
    const char* name;
    ByteBuffer bytes;
    const char* error;  // nullptr: valid
};

TEST(Envelope, DecodeChecksInOrder) {
    // The top byte of a sequence is the lane and the low 56 bits are the counter. This value is
    // not zero as a whole, yet its counter is, so it must be refused.
    const u64 lane1_counter0 = u64{1} << 56;
    // Version 2 and kind 9 are wrong as well; getting the length error shows that length is
    // checked first.
    ByteBuffer too_long = datagram(2, 9, 0, 0, 0, 0, 1473 - 28);
    const DecodeCase cases[] = {
        {"longer than 1472, before any other check", too_long, "envelope longer than the maximum datagram"},
        {"27 bytes", ByteBuffer(27, 0), "envelope shorter than header"},
        {"version 2", datagram(2, 4, 0, 0, 0, 0), "unsupported envelope version 2"},
        {"kind 5", datagram(1, 5, 0, 0, 0, 0), "unknown envelope kind 5"},
        {"kind 0", datagram(1, 0, 0, 0, 0, 0), "unknown envelope kind 0"},
        {"to-agent with entry pop", datagram(1, 1, 7, 9, 1, 0), "pop set on a non-mesh packet"},
        {"from-agent without session", datagram(1, 2, 0, 0, 1, 0), "data packet without session"},
        {"to-agent counter zero", datagram(1, 1, 0, 9, 0, 0), "sequence counter zero"},
        {"to-agent lane 1 counter 0", datagram(1, 1, 0, 9, lane1_counter0, 0), "sequence counter zero"},
        {"to-agent valid", datagram(1, 1, 0, 9, 1, 0x55, 100), nullptr},
        {"mesh without pop", datagram(1, 3, 0, 9, 1, 0), "mesh packet without entry pop"},
        {"mesh without session", datagram(1, 3, 4, 0, 1, 0), "data packet without session"},
        {"mesh counter zero", datagram(1, 3, 4, 9, lane1_counter0, 0), "sequence counter zero"},
        {"mesh valid", datagram(1, 3, 4, 9, 1, 0), nullptr},
        {"control with entry pop", datagram(1, 4, 1, 0, 0, 0), "pop set on a non-mesh packet"},
        {"control session, counter zero", datagram(1, 4, 0, 9, lane1_counter0, 0), "sequence counter zero"},
        {"control no session, mac set", datagram(1, 4, 0, 0, 0, 1),
         "seq or mac set on an unauthenticated packet"},
        {"control no session, seq set", datagram(1, 4, 0, 0, 5, 0),
         "seq or mac set on an unauthenticated packet"},
        {"control no session, all zero, empty body", datagram(1, 4, 0, 0, 0, 0), nullptr},
        {"control session, lane 7 (lanes are not checked here)", datagram(1, 4, 0, 9, (u64{7} << 56) | 1, 0),
         nullptr},
        {"1472 bytes", datagram(1, 2, 0, 9, 1, 0, 1444), nullptr},
    };
    for (const auto& c : cases) {
        auto decoded = decode_envelope(c.bytes);
        if (c.error == nullptr) {
            ASSERT_TRUE(decoded.has_value()) << c.name << ": " << decoded.error().text();
            EXPECT_EQ(decoded->payload.size(), c.bytes.size() - 28) << c.name;
            // The payload points into the input buffer at offset 28 and is not a copy, so the
            // datagram must outlive the decoded envelope.
            EXPECT_EQ(decoded->payload.data(), c.bytes.data() + 28) << c.name;
        } else {
            ASSERT_FALSE(decoded.has_value()) << c.name;
            EXPECT_EQ(decoded.error().text(), c.error) << c.name;
        }
    }
}

TEST(Envelope, EncodeWritesHeaderAndPayload) {
    EnvelopeHeader header;
    header.kind = EnvelopeKind::from_agent;
    header.session_id = 0x0102030405060708;
    header.sequence = make_sequence(0, 42);
    // encode_envelope writes the given MAC bytes as they are; computing the real one is left to
    // seal_envelope.
    header.mac = {9, 9, 9, 9, 9, 9, 9, 9};
    const ByteBuffer payload = {0x45, 0, 0, 20};
    std::array<u8, 64> out{};
    auto written = encode_envelope(header, payload, out);
    ASSERT_TRUE(written.has_value());
    EXPECT_EQ(*written, 32u);
    EXPECT_EQ(to_hex(ByteView(out).first(32)),
              "01020000"
              "0102030405060708"
              "000000000000002a"
              "0909090909090909"
              "45000014");
    auto decoded = decode_envelope(ByteView(out).first(*written));
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->header, header);

    // The 2000-byte buffer has room for 28 + 1445 bytes, so the refusal is about the payload limit
    // of 1444 and not about space.
    ByteBuffer big(1445), roomy(2000);
    EXPECT_EQ(encode_envelope(header, big, roomy).error().text(), "field or message too long");
    ByteBuffer small(31);
    EXPECT_EQ(encode_envelope(header, payload, small).error().text(),
              "output buffer too small, 32 bytes needed");
}

class EnvelopeMac : public ::testing::Test {
protected:
    // libsodium must be initialised before use. sodium_init returns 0 the first time, 1 if that
    // was already done and -1 on failure, hence the check for at least 0.
    static void SetUpTestSuite() { ASSERT_GE(sodium_init(), 0); }
};

// The MAC computed in place equals libsodium's SipHash over a copy whose MAC bytes are zero,
// for every envelope length.
TEST_F(EnvelopeMac, MaskedFormEqualsMacOfZeroedCopy) {
    // A fixed seed gives the same bytes on each run, so a failing length can be reproduced.
    SeededRandom random(1);
    ByteBuffer bytes(k_max_datagram_len);
    ASSERT_TRUE(random.fill(bytes).has_value());
    for (std::size_t length = k_envelope_header_len; length <= k_max_datagram_len; ++length) {
        const ByteView envelope = ByteView(bytes).first(length);
        ByteBuffer copy(envelope.begin(), envelope.end());
        std::fill_n(copy.begin() + k_mac_offset, k_mac_len, u8{0});
        u8 expected[8];
        crypto_shorthash_siphash24(expected, copy.data(), copy.size(), k_key.data());
        auto mac = envelope_mac(k_key, envelope);
        ASSERT_TRUE(mac.has_value());
        u8 actual[8];
        // Unpacks the number lowest byte first, the order in which libsodium writes its hash.
        for (int i = 0; i < 8; ++i) actual[i] = static_cast<u8>(*mac >> (8 * i));
        ASSERT_EQ(to_hex(actual), to_hex(expected)) << "length " << length;
    }
}

TEST_F(EnvelopeMac, CoversEveryByteButTheMacField) {
    ByteBuffer envelope = datagram(1, 1, 0, 77, 5, 0, 40);
    const u64 base = *envelope_mac(k_key, envelope);
    for (std::size_t i = 0; i < envelope.size(); ++i) {
        // Flips one bit, compares, then flips it back below so that each byte is tested alone. The
        // MAC must stay equal for bytes 20 to 27 and change for the others, header fields
        // included.
        envelope[i] ^= 0x10;
        const bool in_mac_field = i >= k_mac_offset && i < k_mac_offset + k_mac_len;
        EXPECT_EQ(*envelope_mac(k_key, envelope) == base, in_mac_field) << "byte " << i;
        envelope[i] ^= 0x10;
    }
}

TEST_F(EnvelopeMac, SealThenVerify) {
    ByteBuffer envelope = datagram(1, 2, 0, 77, 5, 0, 1444);
    ASSERT_TRUE(seal_envelope(k_key, envelope).has_value());
    EXPECT_EQ(*verify_envelope_mac(k_key, envelope), MacCheck::match);

    // The stored MAC is the SipHash value little-endian.
    const u64 mac = *envelope_mac(k_key, envelope);
    EXPECT_EQ(envelope[k_mac_offset], static_cast<u8>(mac));
    EXPECT_EQ(envelope[k_mac_offset + 7], static_cast<u8>(mac >> 56));

    // The wrong key is tried while the envelope is still intact; after that, byte 100, which lies
    // in the payload, is changed. Both give the value mismatch, not an error.
    auto other_key = k_key;
    other_key[0] ^= 1;
    EXPECT_EQ(*verify_envelope_mac(other_key, envelope), MacCheck::mismatch);
    envelope[100] ^= 1;
    EXPECT_EQ(*verify_envelope_mac(k_key, envelope), MacCheck::mismatch);
}

TEST_F(EnvelopeMac, RefusesLengthsOutsideTheDatagramRange) {
    // These are one byte below the minimum of 28 and one above the maximum of 1472. A bad length
    // is reported as an error, distinct from a mismatch.
    ByteBuffer short_envelope(27), long_envelope(1473);
    EXPECT_EQ(envelope_mac(k_key, short_envelope).error().text(), "envelope shorter than header");
    EXPECT_EQ(seal_envelope(k_key, long_envelope).error().text(),
              "envelope longer than the maximum datagram");
    EXPECT_EQ(verify_envelope_mac(k_key, short_envelope).error().text(), "envelope shorter than header");
}

}  // namespace
}  // namespace veskaloom::proto
