#pragma once
// Where this computer's traffic goes: the locations view (every edge location the agent knows,
// with its link state, ping, loss and history, the owner's choice and the last switch), answered
// to GET /local/v1/connections, and the path view (the route most players take), answered to
// GET /local/v1/topology and carried inside the locations view.

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agent/history/link_history.hpp"
#include "agent/local/views/view_snapshot.hpp"
#include "base/bytes.hpp"
#include "json/record.hpp"

namespace veskaloom::local::views {

struct LocationRow {
    std::optional<u16> id;
    std::string name;
    std::string state;       // the web app's state of the location
    std::string link_state;  // the link's own state, or "none" without a link
    bool in_use = false;
    std::optional<double> ping_ms;
    std::optional<double> jitter_ms;
    double loss_percent = 0;
    std::optional<u64> connected_for_s;
    bool closing = false;                // the PoP drains
    std::optional<std::string> refused;  // the PoP's refusal, in snake_case
    std::optional<history::History> history;
    std::optional<std::string> site;
};

struct LocationSwitch {
    std::optional<std::string> from;  // location names, when known
    std::optional<std::string> to;
    u64 gap_ms = 0;
    u64 ago_s = 0;
};

struct PathHop {
    u16 location_id = 0;
    std::string name;
    std::string state;  // "ok", "backup", "down" or "unknown"
    std::optional<double> ping_ms;
};

inline constexpr std::string_view k_path_not_available = "not_available_yet";

// The two forms of the path view, told apart by `available`, which each form holds fixed.
struct PathUnavailable {
    bool available = false;
    std::string reason{k_path_not_available};
};

struct PathAvailable {
    bool available = true;
    u64 measured_ago_s = 0;
    std::vector<PathHop> hops;  // the location that links to this computer, then the entry
    std::optional<double> game_ping_ms;
    u64 players = 0;        // players on the route shown
    u64 players_total = 0;  // players whose route is known
};

using PathView = std::variant<PathUnavailable, PathAvailable>;

struct LocationsView {
    std::vector<LocationRow> locations;  // the links' locations, then the others
    std::optional<LocationChoice> choice;
    u64 switches = 0;
    std::optional<LocationSwitch> last_switch;
    PathView path;
};

// The location rows of the status document's links and of its PoPs without a link, with names,
// sites and histories from the snapshot.
std::vector<LocationRow> build_location_rows(const RuntimeSnapshot& snapshot);

// The route taken by the largest group of players with the same (via, entry) pair of locations
// (the smallest pair on a tie), or the unavailable form while the edge does not report players
// or no player's route is known.
PathView build_path_view(const RuntimeSnapshot& snapshot);

LocationsView build_locations_view(const RuntimeSnapshot& snapshot);

// The location's name from the PoP list, else `fallback`, else "location {id}".
std::string location_name(const RuntimeSnapshot& snapshot, u16 id, std::optional<std::string_view> fallback);

// The compact texts of the three answers: every key always present, absent values as null.
void serialize_locations_view(const LocationsView& view, std::string& out);
void serialize_path_view(const PathView& view, std::string& out);
void serialize_location_choice(const LocationChoice& choice, std::string& out);
// The value tree of the locations view (keys in byte order), for the bug report.
json::Value locations_view_value(const LocationsView& view);

}  // namespace veskaloom::local::views
