#pragma once
// The status view: the browser app's one-object summary of the agent (whether this computer is
// set up and online, what it is, how many servers and players it has, which screens have data,
// and boost routing), answered to GET /local/v1/status and carried by the bug report.

#include <optional>
#include <string>
#include <string_view>

#include "agent/local/views/boost_view.hpp"
#include "agent/local/views/view_snapshot.hpp"
#include "base/bytes.hpp"
#include "json/output.hpp"

namespace veskaloom::local::views {

// What the local app server knows of this install, fixed when it starts.
struct StatusViewSettings {
    std::string computer_name;
    std::string fingerprint;  // the agent key's fingerprint text
    std::string config_file;  // agent.toml's path as shown to users
    std::optional<std::string> dashboard_url;
    u16 app_port = 0;  // the port the local app server listens on
};

struct SetupView {
    bool done = false;
    std::optional<std::string> account;  // only once done
};

struct ThisPc {
    std::string name;
    std::string fingerprint;
    std::string version;
    std::string config_file;
    u16 app_port = 0;
};

struct FeaturesView {
    bool per_player_ping = false;  // the edge reports per-player data
    bool path_view = false;        // the path view has its available form
    bool jitter = false;           // some link that is up measures jitter
};

struct StatusView {
    u32 api_version = 1;
    std::string state;        // the web app's state code
    std::string agent_state;  // the runtime's own state text
    SetupView setup;
    ThisPc this_pc;
    u64 players_online = 0;
    u64 servers = 0;  // distinct tunnel ids
    u64 uptime_s = 0;
    FeaturesView features;
    std::optional<std::string> dashboard_url;
    std::optional<BoostView> boost;  // none when this install has no boost routing
};

// The web app's state code, the first that holds: "not_set_up" (not claimed), "no_locations"
// (the PoP list is empty), then by the runtime's state: "online" (serving), "offline"
// (isolated), "waiting_for_network" (unclaimed), "paused" (suspended), "update_needed"
// (update_required), and "connecting" for any other state.
std::string_view agent_state_code(const RuntimeSnapshot& snapshot);

// The view of one snapshot. `boost` is the boost view read for this request when the install
// has boost routing (state::read_boost_status), none otherwise.
StatusView build_status_view(const RuntimeSnapshot& snapshot, const StatusViewSettings& settings,
                             std::optional<BoostView> boost);

// Appends the compact text: every key always present, in field order, absent values as null.
void serialize_status_view(const StatusView& view, std::string& out);
// The value tree of the same view (keys in byte order), for the bug report.
json::Value status_view_value(const StatusView& view);

}  // namespace veskaloom::local::views
