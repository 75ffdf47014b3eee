#pragma once
// One tunnel as users see it: what players connect to, where the agent forwards them, and why
// it does not when it cannot. Also the record of the `tunnels.toml` cache.

#include <optional>
#include <string>
#include <vector>

#include "agent/config/proxy.hpp"
#include "base/bytes.hpp"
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

// The runtime's tunnel state (the edge-assigned tunnels with their local settings), as the
// tunnel cache needs it.
class TunnelViewSource {
public:
    virtual ~TunnelViewSource() = default;
    // One row per tunnel, in the edge's order, each with its note; never fails.
    virtual std::vector<TunnelView> build_tunnel_views() const = 0;
    // The version of the edge-assigned tunnel configuration the rows come from; 0 for none.
    virtual u64 config_version() const = 0;
};

// The keys of one TOML table, in field order; absent values (public, local, note) are left
// out and `proxy` is written by name.
toml::Table serialize_tunnel_view_toml(const TunnelView& view);

}  // namespace veskaloom::views
