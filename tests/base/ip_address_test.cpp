/*
 * Checks how IP addresses are read from text, written, ordered and hashed. A table drives the IPv6
 * cases: a row's text is either refused or must be written in the canonical form and read back as
 * the same address. The other tests parse literals through a short helper and check that the two
 * families stay apart.
 */
#include "base/ip_address.hpp"

#include <gtest/gtest.h>

#include <unordered_set>

namespace veskaloom {
namespace {

struct TextCase {
    // Becomes part of the test's name, so it must be unique in the table and consist of letters,
    // digits and underscores.
    const char* name;
    const char* text;
    // The canonical text it reads as, or nothing when it is refused.
    const char* canonical;
};

class Ipv6Text : public ::testing::TestWithParam<TextCase> {};

TEST_P(Ipv6Text, ReadsRfc4291TextAndWritesRfc5952) {
    const auto parsed = Ipv6Address::parse(GetParam().text);
    if (GetParam().canonical == nullptr) {
        EXPECT_FALSE(parsed.has_value());
        return;
    }
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->to_string(), GetParam().canonical);
    EXPECT_EQ(Ipv6Address::parse(parsed->to_string()), parsed);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Ipv6Text,
    ::testing::Values(TextCase{"unspecified", "::", "::"}, TextCase{"loopback", "::1", "::1"},
                      TextCase{"leading_zeros_dropped", "2001:0db8:0000:0000:0000:ff00:0042:8329",
                               "2001:db8::ff00:42:8329"},
                      TextCase{"upper_case_hex", "2001:DB8::A", "2001:db8::a"},
                      TextCase{"single_zero_group_kept", "2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},
                      TextCase{"longest_zero_run", "2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},
                      TextCase{"first_of_equal_runs", "2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
                      TextCase{"gap_at_end", "fe80::", "fe80::"},
                      TextCase{"gap_for_one_group", "1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0"},
                      TextCase{"ipv4_mapped", "::ffff:1.2.3.4", "::ffff:1.2.3.4"},
                      TextCase{"ipv4_mapped_in_hex", "::ffff:102:304", "::ffff:1.2.3.4"},
                      TextCase{"ipv4_compatible_in_hex", "::1.2.3.4", "::102:304"},
                      TextCase{"ipv4_in_eight_groups", "1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304"},
                      TextCase{"empty", "", nullptr}, TextCase{"colon", ":", nullptr},
                      TextCase{"three_colons", ":::", nullptr}, TextCase{"two_gaps", "1::2::3", nullptr},
                      TextCase{"seven_groups", "1:2:3:4:5:6:7", nullptr},
                      TextCase{"nine_groups", "1:2:3:4:5:6:7:8:9", nullptr},
                      TextCase{"gap_after_eight_groups", "1:2:3:4:5:6:7:8::", nullptr},
                      TextCase{"gap_before_eight_groups", "::1:2:3:4:5:6:7:8", nullptr},
                      TextCase{"gap_with_eight_groups_of_ipv4", "1:2:3:4:5:6::1.2.3.4", nullptr},
                      TextCase{"five_hex_digits", "12345::", nullptr}, TextCase{"not_hex", "::g", nullptr},
                      TextCase{"leading_colon", ":1::", nullptr},
                      TextCase{"trailing_colon", "1::2:", nullptr},
                      TextCase{"ipv4_not_last", "1.2.3.4::", nullptr},
                      TextCase{"ipv4_leading_zero", "::1.2.3.04", nullptr},
                      TextCase{"zone", "fe80::1%eth0", nullptr}, TextCase{"brackets", "[::1]", nullptr},
                      TextCase{"blank", "::1 ", nullptr}, TextCase{"ipv4_alone", "1.2.3.4", nullptr}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// Dereferences the result without a check, so it may be given only text that parses.
IpAddress ip(const char* text) { return *IpAddress::parse(text); }

TEST(IpAddress, ReadsEitherFamily) {
    ASSERT_NE(ip("10.0.0.1").v4(), nullptr);
    EXPECT_EQ(*ip("10.0.0.1").v4(), Ipv4Address(10, 0, 0, 1));
    // A mapped address remains IPv6 and is not turned into the IPv4 address it carries.
    ASSERT_NE(ip("::ffff:10.0.0.1").v6(), nullptr);
    EXPECT_EQ(ip("::ffff:10.0.0.1").to_string(), "::ffff:10.0.0.1");
    EXPECT_EQ(ip("2001:DB8::1").to_string(), "2001:db8::1");
    EXPECT_FALSE(IpAddress::parse("host.example").has_value());
    EXPECT_FALSE(IpAddress::parse("01.2.3.4").has_value());
}

TEST(IpAddress, OrdersIpv6AboveIpv4AndOneFamilyByBytes) {
    // The highest IPv4 address is still below the lowest IPv6 one, so the family decides before
    // the bytes do.
    EXPECT_LT(ip("255.255.255.255"), ip("::"));
    // Compared as text, 9 would come after 10. The same holds for the 2 and the 10 below, where 10
    // is hexadecimal for 16.
    EXPECT_LT(ip("9.0.0.0"), ip("10.0.0.0"));
    EXPECT_LT(ip("::ffff:0:0"), ip("2001:db8::"));
    EXPECT_LT(ip("2001:db8::2"), ip("2001:db8::10"));
    // All three end in the bytes 1, 2, 3, 4 but differ in family or prefix, so the set must keep
    // them as separate entries.
    const std::unordered_set<IpAddress> set{ip("1.2.3.4"), ip("::ffff:1.2.3.4"), ip("::102:304")};
    EXPECT_EQ(set.size(), 3u);
}

}  // namespace
}  // namespace veskaloom
