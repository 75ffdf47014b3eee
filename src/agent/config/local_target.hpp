#pragma once
// A tunnel's local game server ("HOST:PORT") and the per-tunnel settings that the data path
// gets when an agent starts.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "agent/config/config.hpp"
#include "base/ipv4.hpp"
#include "base/result.hpp"

namespace veskaloom::config {

struct LocalTarget {
    std::string host;  // 1 to 253 bytes, without brackets
    std::uint16_t port = 0;

    // "HOST:PORT"; no brackets are put back around an IPv6 host.
    std::string to_string() const;
    bool operator==(const LocalTarget&) const = default;
};

// Splits at the last ':'; the port is 1..65535 with an optional '+', the host loses every
// leading '[' and trailing ']'. The messages quote the text.
Result<LocalTarget> parse_host_port(std::string_view text);

struct TunnelLocalSettings {
    std::optional<std::uint64_t> udp_idle_ms;
    std::optional<LocalTarget> target;
    std::optional<Ipv4Address> address;
    ProxyProtocol proxy_protocol = ProxyProtocol::off;
    UdpProxyProtocol proxy_protocol_udp = UdpProxyProtocol::off;

    bool operator==(const TunnelLocalSettings&) const = default;
};

// Seconds to milliseconds, saturating instead of overflowing.
std::uint64_t secs_to_ms(std::uint64_t secs);

// The local settings of every tunnel whose id is a number, keyed by that number. A target's
// address is set when its host is an IPv4 literal or "localhost"; any other host is left for
// the runtime's blocking jobs to resolve (platform::resolve_host_v4). Never blocks.
std::map<std::uint64_t, TunnelLocalSettings> build_local_targets(const Config& config);

}  // namespace veskaloom::config
