/*
 * Turns the local address text and idle time of each tunnel with a numeric id into the settings
 * map for the data path. build_local_targets runs the text through parse_host_port, then asks the
 * platform for an IPv4 address of the host. Text that does not parse leaves the entry without a
 * target, and its error message goes no further.
 */
#include "agent/config/local_target.hpp"

#include <limits>

#include "base/decimal.hpp"
#include "platform/name_lookup.hpp"

namespace veskaloom::config {

namespace {
constexpr std::size_t host_max = 253;
}

std::string LocalTarget::to_string() const { return host + ":" + std::to_string(port); }

Result<LocalTarget> parse_host_port(std::string_view text) {
    // The last colon is used so that the colons of a bracketed IPv6 host stay in the host:
    // "[::1]:25565" splits into "[::1]" and "25565".
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) {
        return Error("`" + std::string(text) + "` is not HOST:PORT (for example 127.0.0.1:25565)",
                     ErrorKind::invalid_input);
    }
    const std::string_view port_text = text.substr(colon + 1);
    const auto port = parse_decimal(port_text, std::numeric_limits<std::uint16_t>::max());
    if (port.is_error() || *port == 0) {
        return Error("`" + std::string(port_text) + "` in `" + std::string(text) +
                         "` is not a port number between 1 and 65535",
                     ErrorKind::invalid_input);
    }
    std::string_view host = text.substr(0, colon);
    while (!host.empty() && host.front() == '[') host.remove_prefix(1);
    while (!host.empty() && host.back() == ']') host.remove_suffix(1);
    if (host.empty() || host.size() > host_max) {
        return Error("`" + std::string(text) + "` has no host name", ErrorKind::invalid_input);
    }
    return LocalTarget{std::string(host), static_cast<std::uint16_t>(*port)};
}

std::uint64_t secs_to_ms(std::uint64_t secs) {
    constexpr auto max = std::numeric_limits<std::uint64_t>::max();
    // Compares before multiplying, since the product itself could wrap. max / 1000 is
    // 18446744073709551; one second more gives the maximum.
    return secs > max / 1000 ? max : secs * 1000;
}

std::map<std::uint64_t, TunnelLocalSettings> build_local_targets(const Config& config) {
    std::map<std::uint64_t, TunnelLocalSettings> settings;
    for (const auto& tunnel : config.tunnel) {
        const auto number = tunnel_number(tunnel.id);
        if (number.is_error()) continue;
        TunnelLocalSettings entry;
        if (tunnel.udp_idle_secs) entry.udp_idle_ms = secs_to_ms(*tunnel.udp_idle_secs);
        if (tunnel.local) {
            if (auto target = parse_host_port(*tunnel.local)) entry.target = std::move(target.value());
        }
        if (entry.target) entry.address = platform::known_host_v4(entry.target->host);
        entry.proxy_protocol = tunnel.proxy_protocol;
        entry.proxy_protocol_udp = tunnel.proxy_protocol_udp;
        // When two tunnels share a number, the later one replaces the whole earlier entry; nothing
        // is merged.
        settings.insert_or_assign(*number, std::move(entry));
    }
    return settings;
}

}  // namespace veskaloom::config
