/*
 * Reads, writes and applies a list of port and PROXY overrides, each tied to the configuration
 * value it was meant to replace. Applying loads the file, then walks the port entries and after
 * them the PROXY entries, changing the given configuration in place. An entry takes effect only if
 * the current value equals its `instead_of`; otherwise the current value stays. The file on disk
 * is not touched by applying.
 */
#include "agent/state/saved_ports.hpp"

#include <fmt/format.h>

#include "agent/config/local_target.hpp"
#include "base/log.hpp"
#include "base/log_targets.hpp"
#include "base/utf8.hpp"
#include "platform/files.hpp"
#include "toml/record.hpp"

namespace veskaloom::state {

namespace {

constexpr std::size_t k_cap = 0x40000;

// The u16 parser already bounds the top of the range, so only 0 is left to reject. The error fails
// the whole read, not just the one entry.
Result<u16> nonzero_port(const u16& port) {
    if (port == 0) return Error("invalid value: integer `0`, expected a port from 1 to 65535");
    return port;
}

// The entry records are built before the outer one, which takes them as the element types of its
// arrays. All three are static, so they are built once and used for both reading and writing.
const toml::Record<SavedPorts>& saved_ports_record() {
    static const auto saved_port = toml::Record<SavedPort>("SavedPort", toml::UnknownKeys::ignore)
                                       .required("id", &SavedPort::id, toml::string())
                                       .required("port", &SavedPort::port,
                                                 toml::converted(toml::integer<u16>(), nonzero_port,
                                                                 [](const u16& port) { return port; }))
                                       .field("instead_of", &SavedPort::instead_of, toml::string());
    static const auto saved_proxy =
        toml::Record<SavedProxy>("SavedProxy", toml::UnknownKeys::ignore)
            .required("id", &SavedProxy::id, toml::string())
            .required("to", &SavedProxy::to, config::ProxySettingParser())
            .required("instead_of", &SavedProxy::instead_of, config::ProxySettingParser());
    static const auto record = toml::Record<SavedPorts>("SavedPorts", toml::UnknownKeys::ignore)
                                   .field("tunnel", &SavedPorts::tunnel, toml::array_of(saved_port))
                                   .field("proxy", &SavedPorts::proxy, toml::array_of(saved_proxy));
    return record;
}

Result<SavedPorts> read_saved_ports(ByteView bytes) {
    const std::string_view text = as_text(bytes);
    if (!is_valid_utf8(text)) return Error("stream did not contain valid UTF-8", ErrorKind::invalid_data);
    return toml::read(text, saved_ports_record());
}

// The first tunnel whose (trimmed) id is the number, or nothing.
config::TunnelConfig* find_tunnel(config::Config& config, u64 id) {
    for (config::TunnelConfig& tunnel : config.tunnel) {
        // A tunnel whose id gives no number is passed over and cannot match.
        auto number = config::tunnel_number(tunnel.id);
        if (number && *number == id) return &tunnel;
    }
    return nullptr;
}

// The push_back can move the whole vector, so pointers from an earlier find_tunnel must not be
// used after this call. The returned reference holds only until the next tunnel is added.
config::TunnelConfig& add_tunnel(config::Config& config, u64 id) {
    config::TunnelConfig tunnel;
    tunnel.id = std::to_string(id);
    config.tunnel.push_back(std::move(tunnel));
    return config.tunnel.back();
}

void apply_port(config::Config& config, const SavedPort& saved) {
    auto id = config::parse_tunnel_id(saved.id);
    if (!id) return;
    config::TunnelConfig* tunnel = find_tunnel(config, *id);
    // A missing tunnel and a tunnel without `local` both count as no value, so they match only an
    // entry without `instead_of`. Such an entry gets the host 127.0.0.1.
    const std::optional<std::string> current = tunnel ? tunnel->local : std::nullopt;
    // Only against the value the choice was made for: a hand edit since then wins.
    if (current != saved.instead_of) return;
    std::string host = "127.0.0.1";
    if (current) {
        auto target = config::parse_host_port(*current);
        if (!target) return;
        host = target->host;
    }
    const std::string local = config::LocalTarget{host, saved.port}.to_string();
    (tunnel ? *tunnel : add_tunnel(config, *id)).local = local;
}

void apply_proxy(config::Config& config, const SavedProxy& saved) {
    auto id = config::parse_tunnel_id(saved.id);
    if (!id) return;
    config::TunnelConfig* found = find_tunnel(config, *id);
    config::TunnelConfig& tunnel = found ? *found : add_tunnel(config, *id);
    // Both settings must be for the same transport, because the code below takes the same
    // alternative out of each, and std::get throws when a variant holds another one.
    if (saved.to.is_tcp() != saved.instead_of.is_tcp()) return;
    if (saved.to.is_tcp()) {
        // Only the field of the entry's own transport is compared and changed; the other
        // transport's setting plays no part.
        if (tunnel.proxy_protocol == std::get<config::ProxyProtocol>(saved.instead_of.choice))
            tunnel.proxy_protocol = std::get<config::ProxyProtocol>(saved.to.choice);
    } else if (tunnel.proxy_protocol_udp == std::get<config::UdpProxyProtocol>(saved.instead_of.choice)) {
        tunnel.proxy_protocol_udp = std::get<config::UdpProxyProtocol>(saved.to.choice);
    }
}

}  // namespace

SavedPorts load_saved_ports(const std::filesystem::path& path) {
    auto bytes = platform::read_file_capped(path, k_cap);
    if (!bytes &&
        (bytes.error().kind() == ErrorKind::not_found || bytes.error().kind() == ErrorKind::too_large))
        return {};
    // Any other read error takes the same result type as a parse error, so the one warning below
    // covers both.
    auto saved = bytes ? read_saved_ports(*bytes) : Result<SavedPorts>(bytes.release_error());
    if (!saved) {
        VK_WARN(log::k_local_port_target,
                fmt::format("ignoring the settings in {}: {}", path.string(), saved.error().to_string()));
        return {};
    }
    return saved.release_value();
}

// Failures go back to the caller without a log line here.
Result<void> save_saved_ports(const std::filesystem::path& path, const SavedPorts& saved) {
    const std::string text = VK_TRY(toml::write(saved_ports_record(), saved));
    return platform::write_file_atomically(path, as_bytes(text), 0600);
}

void apply_saved_ports(const std::filesystem::path& path, config::Config& config) {
    const SavedPorts saved = load_saved_ports(path);
    // Entries build on each other. A tunnel added for a port is found again by a later PROXY
    // entry, and a second port entry for the same tunnel is compared with the text the first one
    // left.
    for (const SavedPort& port : saved.tunnel) apply_port(config, port);
    for (const SavedProxy& proxy : saved.proxy) apply_proxy(config, proxy);
}

}  // namespace veskaloom::state
