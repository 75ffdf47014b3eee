#pragma once
// One tunnel as users see it: what players connect to, where the agent forwards them, and why
// it does not when it cannot. Also the record of the `tunnels.toml` cache, and the two changes
// the app makes to a tunnel's local settings in the running data path.

#include <optional>
#include <string>
#include <vector>

#include "agent/config/local_target.hpp"
#include "agent/config/proxy.hpp"
#include "agent/datapath/tunnel_table.hpp"
#include "base/bytes.hpp"
#include "base/result.hpp"
#include "json/record.hpp"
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

// Note texts.
inline constexpr std::string_view k_note_alias_missing = "hostname-routed without an alias port";
inline constexpr std::string_view k_note_no_pool = "no pool address";
inline constexpr std::string_view k_note_no_target = "no local target set";
inline constexpr std::string_view k_note_udp_7551 =
    "UDP port 7551 gives out this computer's address, so it is not served";

// One view per endpoint record, in the records' order, resolved as the data path resolves a
// player's packets; every problem of a tunnel becomes its note. Never fails.
std::vector<TunnelView> build_tunnel_views(const datapath::TunnelTable& tunnels);

// Sets a tunnel's local target and gives the previous one. The same host text keeps the
// resolution it had (only the port changes); an IPv4 literal or "localhost" resolves at once;
// any other host stays unresolved until the runtime's background resolution stores it. A
// tunnel without local settings gets them (no UDP idle time, PROXY off).
std::optional<config::LocalTarget> set_tunnel_local_target(datapath::TunnelTable& tunnels, u64 tunnel_id,
                                                           config::LocalTarget target);

// Sets the PROXY choice of the given transport; the other transport's choice stays.
void set_tunnel_proxy_choice(datapath::TunnelTable& tunnels, u64 tunnel_id,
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
