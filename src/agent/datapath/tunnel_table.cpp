/*
 * Works out which local address and port a player packet for a public endpoint goes to.
 * resolve_local_target finds the session record for the endpoint, then takes the port from the
 * configured target or, without one, from the built-in game profiles, and finally adds idle time,
 * PROXY choice and flags. TunnelTable holds the inputs and raises its version in every setter;
 * ResolveCache compares that version, so a changed table makes older cached results unusable. A
 * new setter that left the version alone would let stale targets live on.
 */
#include "agent/datapath/tunnel_table.hpp"

#include <algorithm>

#include "profiles/registry.hpp"
#include "proto/session_info.hpp"

namespace veskaloom::datapath {
namespace {

using Kind = ResolveError::Kind;

constexpr u8 k_tcp = proto::k_ip_protocol_tcp;
constexpr u8 k_udp = proto::k_ip_protocol_udp;
// A local port Minecraft: Bedrock's LAN discovery answers on with this computer's address.
constexpr u32 k_refused_udp_port = 7551;
// How far past its first port a record may lead within a configured local target.
constexpr u32 k_max_port_step = 63;

// This record's first port above the lowest first port of its tunnel's port-routed records,
// so that a tunnel split over several records keeps one local port range.
u32 record_shift(std::span<const proto::EndpointRecord> endpoints, const proto::EndpointRecord& record) {
    // Hostname-routed records take no part in the shared port range, neither here nor in the
    // search for the lowest port.
    if (record.hostname_routed()) return 0;
    u16 lowest = record.first_port;
    for (const proto::EndpointRecord& other : endpoints)
        if (other.tunnel_id == record.tunnel_id && !other.hostname_routed())
            lowest = std::min(lowest, other.first_port);
    // With records of one tunnel starting at 25565 and 25575, the second gets a shift of 10.
    return u32{record.first_port} - lowest;
}

std::optional<profiles::Transport> transport_of(u8 protocol) {
    if (protocol == k_tcp) return profiles::Transport::tcp;
    if (protocol == k_udp) return profiles::Transport::udp;
    return std::nullopt;
}

bool port_range_holds(const profiles::Port& entry, u32 port) {
    // A count of 0 is treated as one port. The sum is made in 32 bits, so a range that ends at
    // 65535 does not wrap.
    return entry.port >= 1 && port >= entry.port && port < u32{entry.port} + std::max<u32>(entry.count, 1);
}

std::optional<u64> idle_ms(const profiles::Port& entry) {
    if (!entry.udp_idle) return std::nullopt;
    return config::secs_to_ms(*entry.udp_idle);
}

struct ProfileDefault {
    u16 port = 0;
    std::optional<u64> udp_idle_ms;
};

// The profile's own port layout: its lowest port stands for the record's first port.
std::optional<ProfileDefault> profile_layout_port(const profiles::Profile& profile,
                                                  profiles::Transport transport, u32 step) {
    if (profile.ports.empty()) return std::nullopt;
    u32 lowest = 0xffff;
    // Taken over TCP and UDP entries alike, so both transports of a record start from the same
    // base port.
    for (const profiles::Port& entry : profile.ports) lowest = std::min<u32>(lowest, entry.port);
    const u32 port = lowest + step;
    if (port > 0xffff) return std::nullopt;
    // Fails when the layout has no entry for this port and transport, for example in a gap between
    // two of the profile's ports.
    const profiles::Port* entry = profiles::find_profile_port(profile, static_cast<u16>(port), transport);
    if (entry == nullptr) return std::nullopt;
    return ProfileDefault{static_cast<u16>(port), idle_ms(*entry)};
}

// The public port itself, if any built-in game uses it on that transport.
std::optional<ProfileDefault> catalogue_port(const profiles::Registry& registry,
                                             profiles::Transport transport, u32 port) {
    if (port > 0xffff) return std::nullopt;
    bool found = false;
    std::optional<u64> idle;
    for (const profiles::Profile& profile : registry.profiles()) {
        for (const profiles::Port& entry : profile.ports) {
            if (entry.transport != transport || !port_range_holds(entry, port)) continue;
            found = true;
            // Several games may share a port, and the longest idle time wins: 30 and 60 seconds
            // give 60000 ms. Entries without an idle time change nothing.
            if (const auto entry_idle = idle_ms(entry)) idle = std::max(idle.value_or(0), *entry_idle);
        }
    }
    if (!found) return std::nullopt;
    return ProfileDefault{static_cast<u16>(port), idle};
}

}  // namespace

TunnelTable::TunnelTable(u64 default_udp_idle_ms, std::map<u64, LocalSetting> local_settings)
    : local_settings_(std::move(local_settings)), default_udp_idle_ms_(default_udp_idle_ms) {}

void TunnelTable::set_session_records(std::vector<proto::EndpointRecord> endpoints,
                                      std::vector<proto::AddressRecord> addresses) {
    endpoints_ = std::move(endpoints);
    addresses_ = std::move(addresses);
    // Cached resolutions carry the version they were made with, so raising it retires them all
    // without touching the cache.
    ++version_;
}

const LocalSetting* TunnelTable::local_setting(u64 tunnel_id) const {
    auto it = local_settings_.find(tunnel_id);
    return it == local_settings_.end() ? nullptr : &it->second;
}

void TunnelTable::set_local_setting(u64 tunnel_id, LocalSetting setting) {
    local_settings_.insert_or_assign(tunnel_id, std::move(setting));
    ++version_;
}

void TunnelTable::replace_local_settings(std::map<u64, LocalSetting> settings) {
    local_settings_ = std::move(settings);
    ++version_;
}

void TunnelTable::set_default_udp_idle_ms(u64 ms) {
    default_udp_idle_ms_ = ms;
    ++version_;
}

Resolution resolve_local_target(const TunnelTable& table, Ipv4Address public_ip, u8 protocol, u16 port) {
    const auto mapping =
        proto::find_port_mapping(table.endpoints(), table.addresses(), public_ip, protocol, port);
    if (!mapping) return ResolveError{Kind::no_endpoint};
    const proto::EndpointRecord& record = *mapping->endpoint;
    // The offset within the record plus the record's shift. Offset 2 in a record shifted by 10
    // gives 12, so a configured target port 30000 becomes 30012.
    const u32 step = u32{mapping->port_offset} + record_shift(table.endpoints(), record);
    const LocalSetting* setting = table.local_setting(record.tunnel_id);
    const profiles::Registry& registry = profiles::builtin_registry();
    const profiles::Profile* profile = profiles::find_profile(registry, record.profile.view());

    ResolvedTarget target;
    target.tunnel_id = record.tunnel_id;
    target.public_endpoint = {public_ip, port};
    std::optional<u64> udp_idle;
    if (setting != nullptr && setting->target) {
        // The target has a host but no IPv4 address yet. The error carries the host name, and the
        // built-in defaults are not tried in its place.
        if (!setting->address) return ResolveError{Kind::unresolved_host, setting->target->host};
        const u32 local_port = u32{setting->target->port} + step;
        // Both limits are tested on 32-bit values, before the port is narrowed to 16 bits.
        if (step > k_max_port_step || local_port > 0xffff) return ResolveError{Kind::no_local_target};
        target.local = {*setting->address, static_cast<u16>(local_port)};
    } else {
        const auto transport = transport_of(protocol);
        if (!transport) return ResolveError{Kind::no_local_target};
        // The profile's layout is used only for port-routed records whose profile sets neither
        // user_ports nor matching_ports. In the other cases the public port itself is looked up
        // among the built-in games.
        const bool own_layout = profile != nullptr && !record.hostname_routed() && !profile->user_ports &&
                                !profile->matching_ports;
        const auto chosen =
            own_layout ? profile_layout_port(*profile, *transport, step)
                       : catalogue_port(registry, *transport, u32{record.first_port} + mapping->port_offset);
        if (!chosen) return ResolveError{Kind::no_local_target};
        // Without a configured target the game server is expected on this computer, so the default
        // is loopback.
        target.local = {Ipv4Address(127, 0, 0, 1), chosen->port};
        udp_idle = chosen->udp_idle_ms;
    }
    // A tunnel's own idle time replaces the one from the profile; the table's default applies only
    // when neither is set.
    if (setting != nullptr && setting->udp_idle_ms) udp_idle = setting->udp_idle_ms;
    // Checked after both branches, because a configured target as well as a default can end up on
    // this port.
    if (protocol == k_udp && target.local.port == k_refused_udp_port)
        return ResolveError{Kind::udp_port_7551};
    target.udp_idle_ms = udp_idle.value_or(table.default_udp_idle_ms());
    if (setting != nullptr) {
        if (protocol == k_tcp) {
            target.proxy = setting->proxy_protocol;
        } else if (setting->proxy_protocol_udp == config::UdpProxyProtocol::v2) {
            // The UDP choice is carried in the same field as the TCP one, so v2 here means the
            // datagram header when the protocol is UDP.
            target.proxy = config::ProxyProtocol::v2;
        }
    }
    target.guarded = protocol == k_tcp && !record.hostname_routed();
    target.bedrock =
        protocol == k_udp && profile != nullptr && profile->routing == profiles::Routing::bedrock_nethernet;
    return target;
}

Resolution ResolveCache::resolve(const TunnelTable& table, Ipv4Address public_ip, u8 protocol, u16 port) {
    // Address, port and protocol occupy separate bits of the 56-bit key, so equal keys mean equal
    // requests.
    const u64 key = (u64{public_ip.to_u32()} << 24) | (u64{port} << 8) | protocol;
    // The multiplication spreads the key into the upper bits and the shift keeps the top 10,
    // giving an index from 0 to 1023. Keys that share an index overwrite each other.
    Entry& entry = entries_[(key * 0x9e3779b97f4a7c15ULL) >> 54];
    // The version says nothing about which table it belongs to, so one cache must be used with one
    // table only.
    if (entry.version == table.version() && entry.key == key) return entry.target;
    Resolution resolution = resolve_local_target(table, public_ip, protocol, port);
    // Errors are not stored: a failing endpoint is resolved anew for each call, and the slot keeps
    // its earlier entry.
    if (resolution) entry = Entry{table.version(), key, resolution.value()};
    return resolution;
}

}  // namespace veskaloom::datapath
