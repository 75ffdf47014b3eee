#pragma once
// One tunnel as users see it: what players connect to, where the agent forwards them, and why
// it does not when it cannot; its JSON form in the status document, and the two changes the app
// makes to a tunnel's local settings in the running data path. The record itself is also the
// row of the `tunnels.toml` cache and lives with it (state/tunnel_cache.hpp).

#include <optional>
#include <string>
#include <vector>

#include "agent/config/local_target.hpp"
#include "agent/config/proxy.hpp"
#include "agent/datapath/tunnel_table.hpp"
#include "agent/state/tunnel_cache.hpp"
#include "base/bytes.hpp"
#include "base/result.hpp"
#include "json/record.hpp"

namespace veskaloom::views {

using state::TunnelView;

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

}  // namespace veskaloom::views
