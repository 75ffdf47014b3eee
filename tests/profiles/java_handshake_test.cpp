/*
 * Feeds byte sequences to the parser of the first packet on a Minecraft Java connection and
 * compares the complete outcome: a handshake, a request for more bytes, a legacy ping, or an error
 * with its kind and detail. Some inputs are written out byte by byte, others are built by
 * java_handshake_body and framed by java_frame around one unusual field. The table of cases runs
 * through a single parameterised test, while separate tests look at accepted handshakes field by
 * field. The last test covers the normalising of the address text, which takes a string instead of
 * a packet.
 */
#include "profiles/java_handshake.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testkit/java_handshake_bytes.hpp"

namespace veskaloom::profiles {
namespace {

using Bytes = std::vector<u8>;
using Kind = JavaHandshakeError::Kind;

// A parsed address points into `bytes`, so the vector has to outlive any reading of the address
// text.
JavaHandshakeOutcome parse(const Bytes& bytes) { return parse_java_handshake(bytes); }

// Three forms of expected error: the kind alone, with the offending number (788 for a frame too
// long), or with the name of the field that failed ("frame length").
JavaHandshakeError error(Kind kind) { return {kind}; }
JavaHandshakeError error(Kind kind, int value) { return {kind, std::int64_t{value}}; }
JavaHandshakeError error(Kind kind, const char* label) { return {kind, std::string_view(label)}; }

using test::java_frame;
using test::java_handshake_body;

// `times` counts units, not bytes: a four-byte character repeated 190 times gives 760 bytes.
std::string repeat(const std::string& unit, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += unit;
    return out;
}

// In order: frame length 6, packet id, protocol version, address length, two bytes of port, intent
// 1. The length does not count its own byte, so the whole takes 7.
const Bytes k_smallest{0x06, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01};

TEST(JavaHandshake, SmallestFrameIsAHandshake) {
    const JavaHandshake expected{
        .address = {}, .consumed = 7, .protocol_version = 0, .port = 0, .intent = HandshakeIntent::status};
    const auto outcome = parse(k_smallest);
    ASSERT_TRUE(std::holds_alternative<JavaHandshake>(outcome));
    EXPECT_EQ(std::get<JavaHandshake>(outcome), expected);

    // A byte of the next packet must change nothing: `consumed` stays 7, which tells the caller
    // where that packet starts.
    Bytes with_next = k_smallest;
    with_next.push_back(0x2a);
    EXPECT_EQ(parse(with_next), outcome);
}

TEST(JavaHandshake, EveryProperBeginningNeedsMore) {
    // Starts at 0, so empty input also asks for more instead of failing.
    for (std::size_t n = 0; n < k_smallest.size(); ++n)
        EXPECT_EQ(parse(Bytes(k_smallest.begin(), k_smallest.begin() + static_cast<std::ptrdiff_t>(n))),
                  JavaHandshakeOutcome(NeedMoreBytes{}))
            << n << " bytes";
}

TEST(JavaHandshake, TypicalHandshakeKeepsItsFields) {
    const Bytes input = java_frame(java_handshake_body("mc.example.org", 767, 2));
    const auto outcome = parse(input);
    ASSERT_TRUE(std::holds_alternative<JavaHandshake>(outcome));
    const auto& hs = std::get<JavaHandshake>(outcome);
    EXPECT_EQ(hs.address, "mc.example.org");
    // The address must be a view into the input, not a copy. It starts at byte 5: one byte of
    // frame length, one of packet id, two for version 767 (more than 127 needs a second byte) and
    // one of address length. The casts make the two pointer types comparable and keep gtest from
    // printing them as strings.
    EXPECT_EQ(static_cast<const void*>(hs.address.data()), static_cast<const void*>(input.data() + 5));
    EXPECT_EQ(hs.consumed, input.size());
    EXPECT_EQ(hs.protocol_version, 767);
    EXPECT_EQ(hs.port, 25565);
    EXPECT_EQ(hs.intent, HandshakeIntent::login);
}

// `name` becomes part of the test name, so it must be unique and hold only letters, digits and
// underscores. `expected` is a whole outcome, so an error has to match in its detail as well as
// its kind.
struct Case {
    const char* name;
    Bytes input;
    JavaHandshakeOutcome expected;
};

// Test names carry the case; gtest need not dump its bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class JavaHandshakeCases : public testing::TestWithParam<Case> {};

TEST_P(JavaHandshakeCases, Outcome) { EXPECT_EQ(parse(GetParam().input), GetParam().expected); }

// Writes only a two-byte length, low seven bits first with the continuation bit set: 788 becomes
// 0x94 0x06. Good for lengths up to 16383. No body follows, so the cases show that 788 is refused
// on the prefix alone while 787 waits for its bytes.
Bytes big_frame_length(std::size_t length) {
    Bytes out{static_cast<u8>((length & 0x7f) | 0x80), static_cast<u8>(length >> 7)};
    return out;
}

const JavaHandshakeOutcome need_more = NeedMoreBytes{};

// Errors are expected as soon as they are certain: a frame announcing 22 bytes fails once its
// intent ends after six. 0xfe 0x01 is open until the third byte, as it also reads as length 254;
// 0xfa makes it a ping, 0x00 a frame. The fifth byte of a number has room for four more bits, so
// 0x10 is too much. The 190 four-byte characters pass the byte limit with 760 bytes, yet count as
// 380 UTF-16 units, and 256 is already too many.
INSTANTIATE_TEST_SUITE_P(
    Bytes, JavaHandshakeCases,
    testing::Values(
        Case{"trailing_bytes", {0x07, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00}, error(Kind::trailing_bytes)},
        Case{"trailing_bytes_not_yet_arrived",
             {0x16, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01},
             error(Kind::trailing_bytes)},
        Case{"frame_truncated", {0x06, 0x00, 0x00, 0x05, 0x00, 0x00, 0x01}, error(Kind::frame_truncated)},
        Case{"legacy_ping", {0xfe, 0x01, 0xfa}, LegacyPing{}}, Case{"lone_fe", {0xfe}, need_more},
        Case{"fe_01", {0xfe, 0x01}, need_more}, Case{"fe_01_00_is_a_length", {0xfe, 0x01, 0x00}, need_more},
        Case{"frame_too_short", {0x05, 0x00, 0x00, 0x00, 0x00, 0x00}, error(Kind::frame_too_short, 5)},
        Case{"frame_too_long", big_frame_length(788), error(Kind::frame_too_long, 788)},
        Case{"largest_frame_accepted", big_frame_length(787), need_more},
        Case{"length_var_int_too_long", {0x80, 0x80, 0x80}, error(Kind::var_int_too_long, "frame length")},
        Case{"length_unfinished", {0x80, 0x80}, need_more},
        Case{"packet_id_one", java_frame({0x01, 0x00, 0x00, 0x00, 0x00, 0x01}),
             error(Kind::not_handshake_packet, 1)},
        Case{"packet_id_too_long", java_frame({0x80, 0x80, 0x80, 0x80, 0x80, 0x00, 0x00, 0x00, 0x00, 0x01}),
             error(Kind::var_int_too_long, "packet id")},
        Case{"fifth_byte_over_fifteen",
             java_frame({0x80, 0x80, 0x80, 0x80, 0x10, 0x00, 0x00, 0x00, 0x00, 0x01}),
             error(Kind::var_int_too_long, "packet id")},
        Case{"version_minus_two", java_frame(java_handshake_body("a", -2)),
             error(Kind::bad_protocol_version, -2)},
        Case{"version_too_long", java_frame({0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0x00, 0x00, 0x00, 0x01}),
             error(Kind::var_int_too_long, "protocol version")},
        Case{"address_length_too_long",
             java_frame({0x00, 0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0x00, 0x00, 0x01}),
             error(Kind::var_int_too_long, "address length")},
        Case{"address_256_letters", java_frame(java_handshake_body(repeat("a", 256))),
             error(Kind::address_too_many_units)},
        Case{"address_766_bytes", java_frame(java_handshake_body(repeat("a", 766))),
             error(Kind::address_too_long, 766)},
        Case{"address_380_units", java_frame(java_handshake_body(repeat("\xf0\x9f\x98\x80", 190))),
             error(Kind::address_too_many_units)},
        Case{"address_not_utf8", java_frame(java_handshake_body("\xc3\x28")), error(Kind::address_not_utf8)},
        Case{"address_surrogate", java_frame(java_handshake_body("\xed\xa0\x80")),
             error(Kind::address_not_utf8)},
        Case{"intent_zero", java_frame(java_handshake_body("a", 0, 0)), error(Kind::bad_intent, 0)},
        Case{"intent_four", java_frame(java_handshake_body("a", 0, 4)), error(Kind::bad_intent, 4)},
        Case{"intent_too_long", java_frame({0x00, 0x00, 0x00, 0x00, 0x00, 0x81, 0x80, 0x80, 0x80, 0x80}),
             error(Kind::var_int_too_long, "intent")},
        Case{"intent_missing_in_complete_frame",
             {0x06, 0x00, 0x00, 0x01, 0x61, 0x00, 0x00},
             error(Kind::frame_truncated)}),
    [](const testing::TestParamInfo<Case>& param_info) { return std::string(param_info.param.name); });

TEST(JavaHandshake, AcceptedFieldForms) {
    // Zero written in two bytes, version -1, 255 letters, transfer intent.
    Bytes body = java_handshake_body(repeat("a", 255), -1, 3);
    // Replaces the one-byte packet id with 0x80 0x00, which still means zero. This happens before
    // framing so that the frame length counts the extra byte.
    body.erase(body.begin());
    body.insert(body.begin(), {0x80, 0x00});
    const auto outcome = parse(java_frame(body));
    ASSERT_TRUE(std::holds_alternative<JavaHandshake>(outcome));
    const auto& hs = std::get<JavaHandshake>(outcome);
    // The lowest version accepted; the table above has -2 refused.
    EXPECT_EQ(hs.protocol_version, -1);
    EXPECT_EQ(hs.address.size(), 255u);
    EXPECT_EQ(hs.port, 25565);
    EXPECT_EQ(hs.intent, HandshakeIntent::transfer);
}

TEST(JavaHandshake, NormalizeServerAddress) {
    struct Row {
        std::string input;
        std::string expected;
        bool copy;
    };
    // One final dot is dropped, not two, and text from the first NUL on is cut. Only ASCII letters
    // are lowered, so the two-byte capital in the fourth row stays. A copy is expected just where
    // a letter changes case; shortening alone needs none. The third row gives its length, 10,
    // because a plain literal would end at the first NUL. The fourth is split because "be" would
    // be read as part of the hex escape.
    const Row rows[] = {
        {"Play.Example.ORG.", "play.example.org", true},
        {"play.example.org..", "play.example.org.", false},
        {std::string("Play\0FML3\0", 10), "play", true},
        {"\xc3\x9c"
         "ber.Example",
         "\xc3\x9c"
         "ber.example",
         true},
        {"", "", false},
    };
    for (const Row& row : rows) {
        const NormalizedAddress normalized = normalize_server_address(row.input);
        EXPECT_EQ(normalized.text(), row.expected) << row.input;
        EXPECT_EQ(normalized.is_copy(), row.copy) << row.input;
    }
}

}  // namespace
}  // namespace veskaloom::profiles
