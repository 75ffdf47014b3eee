/*
 * Covers the path from a written HOST:PORT to the settings kept for each tunnel. The first two
 * tests fix what the parser accepts, how a target is written back and the wording of each refusal.
 * The last builds the settings map from a whole Config, where a bad entry is dropped or left
 * without a target while the others still get through.
 */
#include "agent/config/local_target.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace veskaloom::config {
namespace {

TEST(ParseHostPort, Accepted) {
    // 253 characters is the longest host accepted; the refusal test uses 254.
    const std::string host253(253, 'h');
    struct Case {
        std::string text, host;
        std::uint16_t port;
        std::string written;
    };
    // The port is what follows the last colon, so `::1:25565` gives host `::1` without needing
    // brackets. Brackets are stripped, even doubled ones, and are not written back. A plus sign
    // before the port is accepted and also dropped.
    const Case cases[] = {
        {"127.0.0.1:25565", "127.0.0.1", 25565, "127.0.0.1:25565"},
        {"127.0.0.1:+25565", "127.0.0.1", 25565, "127.0.0.1:25565"},
        {"[::1]:25565", "::1", 25565, "::1:25565"},
        {"::1:25565", "::1", 25565, "::1:25565"},
        {"[[::1]]:25565", "::1", 25565, "::1:25565"},
        {"mc.example:65535", "mc.example", 65535, "mc.example:65535"},
        {host253 + ":1", host253, 1, host253 + ":1"},
    };
    for (const auto& c : cases) {
        const auto target = parse_host_port(c.text);
        ASSERT_TRUE(target.has_value()) << c.text;
        EXPECT_EQ(*target, (LocalTarget{c.host, c.port})) << c.text;
        EXPECT_EQ(target->to_string(), c.written);
    }
}

TEST(ParseHostPort, Refused) {
    const std::string host254(254, 'h');
    // Text without a colon is not HOST:PORT at all, while an empty or wrong port gets its own
    // message quoting that part. 65536 is one more than 16 bits can hold. A host that is too long
    // gets the same message as an empty one.
    const std::pair<std::string, std::string> cases[] = {
        {"127.0.0.1", "`127.0.0.1` is not HOST:PORT (for example 127.0.0.1:25565)"},
        {"127.0.0.1:", "`` in `127.0.0.1:` is not a port number between 1 and 65535"},
        {"127.0.0.1:0", "`0` in `127.0.0.1:0` is not a port number between 1 and 65535"},
        {"127.0.0.1:65536", "`65536` in `127.0.0.1:65536` is not a port number between 1 and 65535"},
        {"127.0.0.1:-1", "`-1` in `127.0.0.1:-1` is not a port number between 1 and 65535"},
        {"127.0.0.1:+", "`+` in `127.0.0.1:+` is not a port number between 1 and 65535"},
        {"127.0.0.1:8 0", "`8 0` in `127.0.0.1:8 0` is not a port number between 1 and 65535"},
        {":25565", "`:25565` has no host name"},
        {"[]:25565", "`[]:25565` has no host name"},
        {host254 + ":1", "`" + host254 + ":1` has no host name"},
    };
    for (const auto& [text, message] : cases) {
        const auto target = parse_host_port(text);
        ASSERT_TRUE(target.is_error()) << text;
        EXPECT_EQ(target.error().to_string(), message);
    }
}

TEST(BuildLocalTargets, SettingsPerTunnelNumber) {
    Config config;
    // One entry per situation. This config is built directly and never goes through parse_config,
    // so it can hold an address and an id that validation would refuse.
    config.tunnel = {
        TunnelConfig{" 7 ", "127.0.0.1:25565", ProxyProtocol::v1, UdpProxyProtocol::v2,
                     std::numeric_limits<std::uint64_t>::max()},
        TunnelConfig{"8", std::nullopt, ProxyProtocol::off, UdpProxyProtocol::off, 30},
        TunnelConfig{"9", "nonsense", ProxyProtocol::off, UdpProxyProtocol::off, std::nullopt},
        TunnelConfig{"x", "127.0.0.1:1", ProxyProtocol::off, UdpProxyProtocol::off, std::nullopt},
        TunnelConfig{"10", "localhost:1", ProxyProtocol::off, UdpProxyProtocol::off, std::nullopt},
        TunnelConfig{"11", "no-such-host.invalid:1", ProxyProtocol::off, UdpProxyProtocol::off, std::nullopt},
    };
    const auto settings = build_local_targets(config);
    // Six entries give five settings: the id `x` is not a number, so it has no key in the map.
    ASSERT_EQ(settings.size(), 5u);
    const auto& seven = settings.at(7);
    // Seconds become milliseconds, and the largest 64-bit count times 1000 would overflow. The
    // result stays at the maximum instead of wrapping to a short timeout.
    EXPECT_EQ(seven.udp_idle_ms, std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(seven.target, (LocalTarget{"127.0.0.1", 25565}));
    EXPECT_EQ(seven.address, Ipv4Address(127, 0, 0, 1));
    EXPECT_EQ(seven.proxy_protocol, ProxyProtocol::v1);
    EXPECT_EQ(seven.proxy_protocol_udp, UdpProxyProtocol::v2);
    EXPECT_EQ(settings.at(8), (TunnelLocalSettings{30000, std::nullopt, std::nullopt, ProxyProtocol::off,
                                                   UdpProxyProtocol::off}));
    // An unusable address costs the tunnel its target but not its place in the map.
    EXPECT_FALSE(settings.at(9).target);
    // The name localhost gets the loopback address at once, unlike other host names.
    EXPECT_EQ(settings.at(10).address, Ipv4Address(127, 0, 0, 1));
    // A host name waits for the runtime's lookup: building the settings never blocks on one.
    EXPECT_EQ(settings.at(11).target, (LocalTarget{"no-such-host.invalid", 1}));
    EXPECT_FALSE(settings.at(11).address);
    EXPECT_EQ(secs_to_ms(120), 120000u);
}

}  // namespace
}  // namespace veskaloom::config
