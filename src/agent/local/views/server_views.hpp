#pragma once
// The server views: the game servers of this computer as the browser app lists them, one per
// tunnel id of the edge, each with one state and problem code that says what to do next, the
// address players type to join, its ports and its players. Answered to GET /local/v1/servers
// as {"servers": [...]} and carried by the bug report.

#include <optional>
#include <string>
#include <vector>

#include "agent/config/proxy.hpp"
#include "agent/local/views/view_snapshot.hpp"
#include "agent/views/tunnel_view.hpp"
#include "base/bytes.hpp"
#include "json/output.hpp"
#include "profiles/registry.hpp"

namespace veskaloom::local::views {

struct GameRef {
    std::string profile;
    std::optional<std::string> name;  // the profile's display name, when the profile is known
};

struct JoinInfo {
    std::optional<std::string> address;
    std::string kind = "none";  // "none", "hostname" or "ip_port"
};

struct PortRow {
    std::string protocol;
    std::optional<std::string> public_address;  // key `public`
    u16 count = 0;
    config::ProxyProtocol proxy_protocol = config::ProxyProtocol::off;  // "off", "v1" or "v2"
};

struct PlayerRow {
    std::string id;
    std::optional<double> ping_ms;                  // the player leg, when "ok" or "stale"
    std::vector<u16> via;                           // the linked location, then the entry when it differs
    std::optional<std::string> name;                // players have no names yet
    std::vector<std::optional<double>> history_ms;  // the last 60 points, oldest first
    std::optional<std::string> entry_name;
    std::optional<u64> ping_age_s;
    bool ping_at_join = false;
    bool ping_stale = false;
    std::optional<double> estimate_ms;
    std::optional<u64> connected_for_s;
};

struct ServerView {
    std::string id;  // the tunnel id in decimal
    std::string name;
    std::optional<GameRef> game;
    JoinInfo join;
    std::optional<std::string> local_target;
    std::string state;  // "needs_setup", "offline", "ready" or "game_server_off"
    std::optional<std::string> problem;
    std::optional<bool> server_running;  // none while the local check knows nothing
    u64 players_online = 0;
    std::optional<std::vector<PlayerRow>> players;  // none while the edge does not report players
    std::optional<double> local_ping_ms;
    std::vector<PortRow> ports;
    std::optional<u16> needs_port;  // the one port the game works on, for matching-ports games
};

inline constexpr std::size_t k_player_history_points = 60;

// One view per tunnel id of the status document's tunnels, in ascending id order; a server is
// all the rows of its id (typically one TCP and one UDP row). Profiles are looked up in
// `registry`.
std::vector<ServerView> build_server_views(const RuntimeSnapshot& snapshot,
                                           const profiles::Registry& registry = profiles::builtin_registry());

// One port row per tunnel row, in the given order.
std::vector<PortRow> port_rows(const std::vector<const veskaloom::views::TunnelView*>& rows);

PlayerRow player_row(const documents::PlayerDoc& player);

// Appends {"servers":[...]} as compact text: every key always present, absent values as null.
void serialize_servers_view(const std::vector<ServerView>& servers, std::string& out);
// The value tree of the same object (keys in byte order), for the bug report.
json::Value servers_view_value(const std::vector<ServerView>& servers);

}  // namespace veskaloom::local::views
