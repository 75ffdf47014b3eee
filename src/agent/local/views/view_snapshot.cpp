/*
 * Answers two small questions about the runtime's data: which locations the owner chose, and how
 * the game server's ping stands.
 */
#include "agent/local/views/view_snapshot.hpp"

namespace veskaloom::local::views {

std::optional<LocationChoice> location_choice(const runtime::LocationPick& pick) {
    if (!pick.choosable) return std::nullopt;
    // The default LocationChoice is automatic with both ids empty, so the pick's own ids are not
    // passed on.
    if (pick.automatic) return LocationChoice{};
    return LocationChoice{false, pick.primary, pick.backup};
}

std::optional<double> local_ping_ms(const RuntimeSnapshot& snapshot, u64 tunnel_id) {
    for (const documents::TunnelDoc& tunnel : snapshot.players.tunnels)
        if (tunnel.tunnel_id == tunnel_id && tunnel.local.state == "ok") return tunnel.local.rtt_ms;
    return std::nullopt;
}

}  // namespace veskaloom::local::views
