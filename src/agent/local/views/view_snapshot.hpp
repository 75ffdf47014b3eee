#pragma once
// What the local API's views are built from: one consistent picture of the agent, taken by its
// main task for one request and owned by that request.

#include <map>
#include <optional>
#include <string>

#include "agent/documents/players_doc.hpp"
#include "agent/documents/status_doc.hpp"
#include "agent/history/link_history.hpp"
#include "base/bytes.hpp"

namespace veskaloom::local::views {

// The owner's choice of locations, by location id; also the answer to a change of it.
struct LocationChoice {
    bool automatic = true;       // picked by the agent; both ids are then empty
    std::optional<u16> primary;  // empty when no PoP has the chosen location
    std::optional<u16> backup;

    bool operator==(const LocationChoice&) const = default;
};

struct ViewSnapshot {
    documents::Status status;
    documents::PlayersDoc players;
    // Tunnel id to the number of distinct player addresses with flows to that server.
    std::map<u64, u64> players_per_server;
    // Tunnel id to the last local check of its game server: "reachable", "unreachable",
    // "unknown", or "bedrock" when the agent refused it as a Minecraft Bedrock server.
    std::map<u64, std::string> server_checks;
    // Location id to the PoP list's name and site of that location.
    std::map<u16, std::string> pop_names;
    std::map<u16, std::string> pop_places;
    // A link's PoP address ("a.b.c.d:port") to its history; links without one are left out.
    std::map<std::string, history::History> link_history;
    // None when the locations are not the owner's to choose (PoPs given on the command line).
    std::optional<LocationChoice> locations;
    bool claimed = false;
};

// The game server's ping: the local leg of the players document's first row of the tunnel
// whose local leg is "ok"; none without such a row or when it carries no value.
std::optional<double> local_ping_ms(const ViewSnapshot& snapshot, u64 tunnel_id);

}  // namespace veskaloom::local::views
