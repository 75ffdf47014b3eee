/*
 * Condenses a runtime snapshot, the settings of this install and an optional boost view into one
 * StatusView, and writes it as text or as a value tree. build_status_view gathers the fields,
 * using agent_state_code for the state that the app shows. Both output functions go through the
 * same static record, so they agree on keys and on which values may be null. The state code is
 * also what the server views judge each server by, so a changed code affects them as well.
 */
#include "agent/local/views/status_view.hpp"

#include <algorithm>
#include <set>
#include <variant>

#include "agent/local/views/location_views.hpp"
#include "json/record.hpp"

namespace veskaloom::local::views {

namespace {

// Built once, on the first call, with the nested records ahead of the one that uses them. The
// order of the fields here is the order of the keys in the text output.
const json::Record<StatusView>& status_view_record() {
    static const auto setup = json::Record<SetupView>("SetupView")
                                  .required("done", &SetupView::done, json::boolean())
                                  .nullable("account", &SetupView::account, json::string());
    static const auto this_pc = json::Record<ThisPc>("ThisPc")
                                    .required("name", &ThisPc::name, json::string())
                                    .required("fingerprint", &ThisPc::fingerprint, json::string())
                                    .required("version", &ThisPc::version, json::string())
                                    .required("config_file", &ThisPc::config_file, json::string())
                                    .required("app_port", &ThisPc::app_port, json::unsigned_integer<u16>());
    static const auto features =
        json::Record<FeaturesView>("FeaturesView")
            .required("per_player_ping", &FeaturesView::per_player_ping, json::boolean())
            .required("path_view", &FeaturesView::path_view, json::boolean())
            .required("jitter", &FeaturesView::jitter, json::boolean());
    static const auto record =
        json::Record<StatusView>("StatusView")
            .required("api_version", &StatusView::api_version, json::unsigned_integer<u32>())
            .required("state", &StatusView::state, json::string())
            .required("agent_state", &StatusView::agent_state, json::string())
            .required("setup", &StatusView::setup, setup)
            .required("this_pc", &StatusView::this_pc, this_pc)
            .required("players_online", &StatusView::players_online, json::unsigned_integer<u64>())
            .required("servers", &StatusView::servers, json::unsigned_integer<u64>())
            .required("uptime_s", &StatusView::uptime_s, json::unsigned_integer<u64>())
            .required("features", &StatusView::features, features)
            .nullable("dashboard_url", &StatusView::dashboard_url, json::string())
            .nullable("boost", &StatusView::boost, boost_view_record());
    return record;
}

}  // namespace

// The returned views point at string literals and stay valid for ever.
std::string_view agent_state_code(const RuntimeSnapshot& snapshot) {
    const documents::Status& status = snapshot.status;
    // The order matters: a computer that is not claimed reports "not_set_up" whatever its runtime
    // state, and an empty location list wins even over "serving".
    if (!snapshot.claimed) return "not_set_up";
    if (status.no_pops) return "no_locations";
    if (status.state == "serving") return "online";
    if (status.state == "isolated") return "offline";
    // Reached only when the snapshot is claimed, so here the runtime's state still lags behind the
    // claim.
    if (status.state == "unclaimed") return "waiting_for_network";
    if (status.state == "suspended") return "paused";
    if (status.state == "update_required") return "update_needed";
    return "connecting";
}

StatusView build_status_view(const RuntimeSnapshot& snapshot, const StatusViewSettings& settings,
                             std::optional<BoostView> boost) {
    const documents::Status& status = snapshot.status;
    // A server may have several tunnel rows, so ids are collected in a set: rows with ids 4, 4 and
    // 9 count as two servers.
    std::set<u64> servers;
    for (const auto& tunnel : status.tunnels) servers.insert(tunnel.tunnel_id);

    StatusView view;
    view.state = agent_state_code(snapshot);
    view.agent_state = status.state;
    view.setup.done = snapshot.claimed;
    // The account is passed on only for a claimed computer; otherwise it stays none even if the
    // status carries one.
    if (snapshot.claimed) view.setup.account = status.account;
    // Filled by position in the order of ThisPc's members. Four of them are text, so swapping two
    // would still compile.
    view.this_pc = {settings.computer_name, settings.fingerprint, status.agent_version, settings.config_file,
                    settings.app_port};
    view.players_online = status.players;
    view.servers = servers.size();
    view.uptime_s = status.uptime_s;
    view.features.per_player_ping = snapshot.players.reporting;
    // The path view is built in full and then dropped, only to see which form it takes. This keeps
    // the flag in agreement with what the path view itself would answer.
    view.features.path_view = std::holds_alternative<PathAvailable>(build_path_view(snapshot));
    // Both conditions must hold for the same link: a jitter value left on a link that is not up
    // does not count, and no links at all give false.
    view.features.jitter = std::any_of(status.links.begin(), status.links.end(), [](const auto& link) {
        return link.state == "up" && link.jitter_ms.has_value();
    });
    view.dashboard_url = settings.dashboard_url;
    view.boost = std::move(boost);
    return view;
}

void serialize_status_view(const StatusView& view, std::string& out) {
    json::write_text(status_view_record(), view, out);
}

json::Value status_view_value(const StatusView& view) { return json::to_value(status_view_record(), view); }

}  // namespace veskaloom::local::views
