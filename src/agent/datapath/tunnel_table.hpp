#pragma once
// The tunnels the edge assigned to this agent (its endpoint and pool address records), the local
// settings of each tunnel, and the resolution of a player's destination to the local game
// server that serves it.

#include <array>
#include <map>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "agent/config/local_target.hpp"
#include "agent/config/proxy.hpp"
#include "base/bytes.hpp"
#include "base/ipv4.hpp"
#include "base/outcome.hpp"
#include "proto/records.hpp"

namespace veskaloom::datapath {

inline constexpr u64 k_default_udp_idle_ms = 120000;

using LocalSetting = config::TunnelLocalSettings;

class TunnelTable {
public:
    explicit TunnelTable(u64 default_udp_idle_ms = k_default_udp_idle_ms,
                         std::map<u64, LocalSetting> local_settings = {});

    // The session info's records, replaced whole when a new session info arrives.
    void set_session_records(std::vector<proto::EndpointRecord> endpoints,
                             std::vector<proto::AddressRecord> addresses);
    std::span<const proto::EndpointRecord> endpoints() const { return endpoints_; }
    std::span<const proto::AddressRecord> addresses() const { return addresses_; }

    const std::map<u64, LocalSetting>& local_settings() const { return local_settings_; }
    const LocalSetting* local_setting(u64 tunnel_id) const;
    void set_local_setting(u64 tunnel_id, LocalSetting setting);
    void replace_local_settings(std::map<u64, LocalSetting> settings);

    u64 default_udp_idle_ms() const { return default_udp_idle_ms_; }
    void set_default_udp_idle_ms(u64 ms);

    // This computer's own IPv4 address, as the runtime last found it.
    std::optional<Ipv4Address> local_ipv4() const { return local_ipv4_; }
    void set_local_ipv4(std::optional<Ipv4Address> address) { local_ipv4_ = address; }

    // Changes with every edit that can change a resolution; a resolution made under one
    // version holds as long as the version does.
    u64 version() const { return version_; }

private:
    std::vector<proto::EndpointRecord> endpoints_;
    std::vector<proto::AddressRecord> addresses_;
    std::map<u64, LocalSetting> local_settings_;
    u64 default_udp_idle_ms_;
    std::optional<Ipv4Address> local_ipv4_;
    u64 version_ = 1;
};

// Where a player's packets to one public address and port go.
struct ResolvedTarget {
    u64 tunnel_id = 0;
    u64 udp_idle_ms = 0;
    Ipv4Endpoint public_endpoint;
    Ipv4Endpoint local;
    // For UDP only off or v2.
    config::ProxyProtocol proxy = config::ProxyProtocol::off;
    // A TCP tunnel that is not hostname-routed: its target is checked by the target guard.
    bool guarded = false;
    // A UDP tunnel of a Minecraft: Bedrock profile.
    bool bedrock = false;

    bool operator==(const ResolvedTarget&) const = default;
};

struct ResolveError {
    enum class Kind : u8 { no_endpoint, no_local_target, udp_port_7551, unresolved_host };
    Kind kind = Kind::no_endpoint;
    // The configured host text (unresolved_host); points into the table's settings.
    std::string_view host = {};
};

using Resolution = Outcome<ResolvedTarget, ResolveError>;

// The endpoint record that takes (public address, protocol, port), the local game server it
// leads to (shifted and offset within the tunnel's ports, from the tunnel's local setting or
// else its profile's defaults), its UDP idle time and PROXY choice. Allocates nothing.
Resolution resolve_local_target(const TunnelTable& table, Ipv4Address public_ip, u8 protocol, u16 port);

// Successful resolutions of recent destinations, so that the packet path does not scan the
// records and the profile catalogue for every packet. Direct-mapped; an entry counts only under
// the table version it was made with.
class ResolveCache {
public:
    Resolution resolve(const TunnelTable& table, Ipv4Address public_ip, u8 protocol, u16 port);

private:
    struct Entry {
        u64 version = 0;  // 0: empty
        u64 key = 0;
        ResolvedTarget target;
    };
    static constexpr std::size_t k_entries = 1024;
    std::array<Entry, k_entries> entries_{};
};

}  // namespace veskaloom::datapath
