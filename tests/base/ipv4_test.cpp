/*
 * Pins down how IPv4 addresses and address:port endpoints are read from text and turned back into
 * text, bytes and integers. Two table-driven suites feed strings to the two parse functions and
 * compare the result with an optional, where nullopt stands for a refusal. Two plain tests go the
 * other way, from built values to octets, wire bytes, to_string and fmt output. The tests share no
 * state, so a new parse rule needs just a new row in a table.
 */
#include "base/ipv4.hpp"

#include <gtest/gtest.h>

#include <unordered_set>

namespace veskaloom {
namespace {

struct ParseCase {
    // Becomes the last part of the test's name, so it must be unique within the suite and hold
    // just ASCII letters, digits and underscores.
    const char* name;
    const char* text;
    std::optional<u32> value;
};

class Ipv4Parse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(Ipv4Parse, ReadsOnlyStrictDottedDecimal) {
    const auto parsed = Ipv4Address::parse(GetParam().text);
    // Comparing presence first, and fatally, keeps the dereference of the expected value below
    // from touching a nullopt.
    ASSERT_EQ(parsed.has_value(), GetParam().value.has_value());
    if (parsed) {
        EXPECT_EQ(parsed->to_u32(), *GetParam().value);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, Ipv4Parse,
                         ::testing::Values(ParseCase{"zero", "0.0.0.0", 0},
                                           ParseCase{"loopback", "127.0.0.1", 0x7f000001},
                                           ParseCase{"broadcast", "255.255.255.255", 0xffffffff},
                                           ParseCase{"octet_too_big", "256.0.0.1", std::nullopt},
                                           ParseCase{"leading_zero", "01.2.3.4", std::nullopt},
                                           ParseCase{"three_parts", "1.2.3", std::nullopt},
                                           ParseCase{"five_parts", "1.2.3.4.5", std::nullopt},
                                           ParseCase{"trailing_dot", "1.2.3.4.", std::nullopt},
                                           ParseCase{"sign", "+1.2.3.4", std::nullopt},
                                           ParseCase{"blank", "1.2.3.4 ", std::nullopt},
                                           ParseCase{"empty", "", std::nullopt},
                                           ParseCase{"four_digits", "1.2.3.0004", std::nullopt}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

struct EndpointCase {
    const char* name;
    const char* text;
    std::optional<Ipv4Endpoint> endpoint;
};

class Ipv4EndpointParse : public ::testing::TestWithParam<EndpointCase> {};

TEST_P(Ipv4EndpointParse, ReadsAddressColonPort) {
    // Two empty optionals compare equal, so this one line covers both the read endpoints and the
    // refusals.
    EXPECT_EQ(Ipv4Endpoint::parse(GetParam().text), GetParam().endpoint);
}

// Port 65536 must be refused, not wrapped to 0, because 0 is itself a port that parses.
INSTANTIATE_TEST_SUITE_P(
    Cases, Ipv4EndpointParse,
    ::testing::Values(EndpointCase{"plain", "203.0.113.5:7844", Ipv4Endpoint{{203, 0, 113, 5}, 7844}},
                      EndpointCase{"highest_port", "1.2.3.4:65535", Ipv4Endpoint{{1, 2, 3, 4}, 65535}},
                      EndpointCase{"port_zero", "1.2.3.4:0", Ipv4Endpoint{{1, 2, 3, 4}, 0}},
                      EndpointCase{"port_too_big", "1.2.3.4:65536", std::nullopt},
                      EndpointCase{"no_port", "1.2.3.4", std::nullopt},
                      EndpointCase{"empty_port", "1.2.3.4:", std::nullopt},
                      EndpointCase{"signed_port", "1.2.3.4:+80", std::nullopt},
                      EndpointCase{"blank_in_port", "1.2.3.4:80 ", std::nullopt},
                      EndpointCase{"host_name", "pop.example:7844", std::nullopt},
                      EndpointCase{"two_ports", "1.2.3.4:80:81", std::nullopt}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(Ipv4Address, ConvertsBetweenOctetsBytesAndText) {
    const Ipv4Address address{10, 1, 2, 254};
    EXPECT_EQ(address.to_string(), "10.1.2.254");
    EXPECT_EQ(address.octets(), (std::array<u8, 4>{10, 1, 2, 254}));
    u8 wire[4];
    address.to_bytes(wire);
    EXPECT_EQ(Ipv4Address::from_bytes(wire), address);
    // The extra parentheses keep the preprocessor from taking the comma inside the braces as the
    // end of a macro argument.
    EXPECT_EQ((Ipv4Endpoint{address, 7844}.to_string()), "10.1.2.254:7844");
    EXPECT_TRUE(Ipv4Address(127, 64, 0, 1).is_loopback());
    EXPECT_TRUE(Ipv4Address(224, 0, 0, 1).is_multicast());
    // Both entries stay in the set because the port takes part in equality; by address alone they
    // would collapse into one.
    std::unordered_set<Ipv4Endpoint> set{{address, 1}, {address, 2}};
    EXPECT_EQ(set.size(), 2u);
}

TEST(Ipv4Address, FormatsInFmtLikeItsText) {
    const Ipv4Endpoint endpoint{{198, 51, 100, 7}, 25565};
    EXPECT_EQ(fmt::format("{} {}", endpoint.address, endpoint), "198.51.100.7 198.51.100.7:25565");
    // The longest text an endpoint can have: 15 characters of address, a colon and 5 digits, 21 in
    // all.
    EXPECT_EQ(fmt::format("{}", Ipv4Endpoint{{255, 255, 255, 255}, 65535}), "255.255.255.255:65535");
}

}  // namespace
}  // namespace veskaloom
