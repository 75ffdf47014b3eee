/*
 * Checks host names turned into IPv4 addresses, both by the quick path that needs no lookup and by
 * the full resolver. An IPv6 literal or an unknown name yields nullopt from either, not an error.
 */
#include "platform/name_lookup.hpp"

#include <gtest/gtest.h>

namespace veskaloom::platform {
namespace {

TEST(NameLookup, LiteralsAndLocalhostAreKnownWithoutLookup) {
    EXPECT_EQ(known_host_v4("localhost"), Ipv4Address(127, 0, 0, 1));
    EXPECT_EQ(known_host_v4("10.0.0.5"), Ipv4Address(10, 0, 0, 5));
    EXPECT_EQ(known_host_v4("game.example"), std::nullopt);
    EXPECT_EQ(known_host_v4("::1"), std::nullopt);
}

TEST(NameLookup, ResolvesKnownHostsAndGivesNothingForOthers) {
    EXPECT_EQ(resolve_host_v4("localhost"), Ipv4Address(127, 0, 0, 1));
    EXPECT_EQ(resolve_host_v4("10.0.0.5"), Ipv4Address(10, 0, 0, 5));
    EXPECT_EQ(resolve_host_v4("::1"), std::nullopt);
    EXPECT_EQ(resolve_host_v4("no-such-host.invalid"), std::nullopt);
}

}  // namespace
}  // namespace veskaloom::platform
