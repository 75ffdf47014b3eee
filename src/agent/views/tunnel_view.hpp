#pragma once
// One tunnel as users see it: what players connect to, where the agent forwards them, and why
// it does not when it cannot. Also the record of the `tunnels.toml` cache, and the two changes
// the app makes to a tunnel's local settings in the running data path.

#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "agent/config/local_target.hpp"
#include "agent/config/proxy.hpp"
#include "base/bytes.hpp"
#include "base/ipv4.hpp"
#include "base/result.hpp"
#include "json/record.hpp"
#include "proto/records.hpp"
#include "toml/writer.hpp"

namespace veskaloom::views {

struct TunnelView {
    u64 tunnel_id = 0;
    std::string proto;                          // "tcp" or "udp"
    std::optional<std::string> public_address;  // key `public`: "a.b.c.d:port"
    u16 port_count = 0;
    bool hostname_routed = false;
    std::string label;
    std::string domain;
    std::string profile;
    bool mesh = false;
    bool proxy_v2_hint = false;
    config::ProxyProtocol proxy = config::ProxyProtocol::off;
    std::optional<std::string> local;  // "a.b.c.d:port" when the local target resolves
    std::optional<std::string> note;   // why the tunnel is not served

    bool operator==(const TunnelView&) const = default;
};

// Where the data path sends the players of one public address and port, or why it sends them
// nowhere.
struct LocalResolution {
    enum class Kind : u8 {
        resolved,
        no_endpoint,      // no endpoint record holds the address and port
        no_local_target,  // nothing to forward to (no target, no profile default, port range)
        udp_port_7551,    // a UDP target on local port 7551, which is never served
        unresolved_host,  // the configured host name has no address yet
    };

    Kind kind = Kind::no_endpoint;
    Ipv4Endpoint local;  // resolved
    std::string host;    // unresolved_host: the host text as configured

    static LocalResolution resolved_to(Ipv4Endpoint local) { return {Kind::resolved, local, {}}; }
    static LocalResolution unresolved(std::string host) {
        return {Kind::unresolved_host, {}, std::move(host)};
    }
};

// What the tunnel views read of the data path's tunnel table. The data path's table (or a
// thin adapter over it) implements this; the views never change it.
class TunnelViewSource {
public:
    virtual ~TunnelViewSource() = default;
    // The edge's endpoint records, in the session info's order.
    virtual std::span<const proto::EndpointRecord> endpoint_records() const = 0;
    // The public address of a pool, when a pool address record names the pool.
    virtual std::optional<Ipv4Address> pool_address(u32 pool_id) const = 0;
    // The data path's own resolution of a player packet's public address, protocol and port.
    virtual LocalResolution resolve_local_target(Ipv4Address public_address, u8 protocol, u16 port) const = 0;
    // The per-tunnel local settings; a tunnel without an entry has none.
    virtual const std::map<u64, config::TunnelLocalSettings>& local_settings() const = 0;
    // The version of the edge-assigned tunnel configuration the records come from; 0 for none.
    virtual u64 config_version() const = 0;
};

// Note texts.
inline constexpr std::string_view k_note_alias_missing = "hostname-routed without an alias port";
inline constexpr std::string_view k_note_no_pool = "no pool address";
inline constexpr std::string_view k_note_no_target = "no local target set";
inline constexpr std::string_view k_note_udp_7551 =
    "UDP port 7551 gives out this computer's address, so it is not served";

// One view per endpoint record, in the records' order; every problem of a tunnel becomes its
// note. Never fails.
std::vector<TunnelView> build_tunnel_views(const TunnelViewSource& tunnels);

// Sets a tunnel's local target and gives the previous one. The same host text keeps the
// resolution it had (only the port changes); an IPv4 literal or "localhost" resolves at once;
// any other host stays unresolved until the runtime's background resolution stores it. A
// tunnel without local settings gets them (no UDP idle time, PROXY off).
std::optional<config::LocalTarget> set_tunnel_local_target(
    std::map<u64, config::TunnelLocalSettings>& settings, u64 tunnel_id, config::LocalTarget target);

// Sets the PROXY choice of the given transport; the other transport's choice stays.
void set_tunnel_proxy_choice(std::map<u64, config::TunnelLocalSettings>& settings, u64 tunnel_id,
                             const config::ProxySetting& choice);

// The JSON record: all 13 keys in field order, absent texts as null, `proxy` by name. Reading
// requires tunnel_id, proto, port_count and hostname_routed; the others default (label,
// domain and profile empty, mesh and proxy_v2_hint false, proxy off, absent or null texts
// absent); the array form needs all 13 values.
const json::Record<TunnelView>& tunnel_view_record();

// Reads one view, or a JSON array of them (failing with the first element's error).
Result<TunnelView> read_tunnel_view(std::string_view text);
Result<std::vector<TunnelView>> read_tunnel_views(std::string_view text);

// The keys of one TOML table, in field order; absent values (public, local, note) are left
// out and `proxy` is written by name.
toml::Table serialize_tunnel_view_toml(const TunnelView& view);

}  // namespace veskaloom::views
