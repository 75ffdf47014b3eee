#pragma once
// `tunnels.toml`: a cache of the tunnels as users see them (views::build_tunnel_views makes the
// rows). Nothing in the agent reads it; the service installer carries it over with the other
// state files.

#include <optional>
#include <span>
#include <string>

#include "agent/config/proxy.hpp"
#include "base/bytes.hpp"
#include "platform/paths.hpp"
#include "toml/writer.hpp"

namespace veskaloom::state {

// One tunnel as users see it: the row of the cache, and of the status document's `tunnels`.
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

// The keys of one TOML table, in field order; absent values (public, local, note) are left
// out and `proxy` is written by name.
toml::Table serialize_tunnel_view_toml(const TunnelView& view);

// Writes `config_version` and one [[tunnels]] block per row. A failed write is logged at debug
// level; a row the TOML writer cannot put down means no file and no log.
void write_tunnel_cache(const platform::AgentPaths& paths, u64 config_version,
                        std::span<const TunnelView> rows);

}  // namespace veskaloom::state
