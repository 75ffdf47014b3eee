/*
 * Builds the views of edge locations and of the players' route from one runtime snapshot, then
 * writes them as JSON. Rows come from the status document's links and its other PoPs, with names,
 * places and histories looked up in the snapshot's maps. The path view groups players by route,
 * picks the largest group and describes its hops, judging the first by the matching link and the
 * second by the players' own measurements. The builders only read the snapshot; the records
 * further down decide which keys are written and in what order.
 */
#include "agent/local/views/location_views.hpp"

#include <algorithm>
#include <map>
#include <utility>

#include "base/decimal.hpp"

namespace veskaloom::local::views {

namespace {

using documents::LinkView;
using documents::OtherPop;
using documents::PlayerDoc;

// A switch to a location this recent leaves its hop a "backup": the move may not hold yet.
constexpr u64 k_settling_s = 600;

// An absent id and an id missing from the map give the same empty result, so callers need no check
// of their own.
template <typename Value>
std::optional<Value> entry_of(const std::map<u16, Value>& map, std::optional<u16> id) {
    if (!id) return std::nullopt;
    const auto found = map.find(*id);
    if (found == map.end()) return std::nullopt;
    return found->second;
}

// Folds the link's states into fewer words for the web app. A state not named here, including one
// added later, shows as "waiting".
std::string location_state(std::string_view link_state) {
    if (link_state == "up") return "connected";
    if (link_state == "idle" || link_state == "discovering" || link_state == "handshaking")
        return "connecting";
    if (link_state == "refused") return "refused";
    return "waiting";
}

// A refusal's debug text as a code word: "UnknownAgent" gives "unknown_agent"; spaces and
// punctuation (the braces and parentheses of a refusal with details) are dropped.
std::string refusal_code(std::string_view text) {
    std::string code;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c >= 'A' && c <= 'Z') {
            // Every capital except one at the very start gets an underscore, so "NotReady" gives
            // "not_ready" but "BadID" gives "bad_i_d". Dropped characters leave no separator:
            // "Full { max: 5 }" gives "fullmax5".
            if (i > 0) code.push_back('_');
            code.push_back(static_cast<char>(c - 'A' + 'a'));
        } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
            code.push_back(c);
        }
    }
    return code;
}

std::optional<double> in_tenths(std::optional<double> ms) {
    if (!ms) return std::nullopt;
    return round_to_tenth(*ms);
}

LocationRow link_row(const RuntimeSnapshot& snapshot, const LinkView& link) {
    LocationRow row;
    row.id = link.pop;
    // The link's own name wins, then the PoP list's; with neither, the name is empty.
    row.name = !link.name.empty() ? link.name : entry_of(snapshot.pop_names, link.pop).value_or("");
    row.state = location_state(link.state);
    row.link_state = link.state;
    // The active role alone is not enough: an active link that is still handshaking carries
    // nothing yet, so it is not shown as in use.
    row.in_use = link.role == "active" && link.state == "up";
    row.ping_ms = in_tenths(link.rtt_ms);
    row.jitter_ms = in_tenths(link.jitter_ms);
    // Permille to percent: 25 becomes 2.5.
    row.loss_percent = static_cast<double>(link.loss_permille) / 10.0;
    row.connected_for_s = link.up_for_s;
    row.closing = link.draining;
    if (link.refusal) row.refused = refusal_code(*link.refusal);
    // Histories are keyed by the link's address, unlike names and places, which are keyed by PoP
    // id. Without an entry the history stays absent.
    if (const auto history = snapshot.link_history.find(link.addr); history != snapshot.link_history.end())
        row.history = history->second;
    row.site = entry_of(snapshot.pop_places, link.pop);
    return row;
}

LocationRow other_row(const RuntimeSnapshot& snapshot, const OtherPop& other) {
    LocationRow row;
    row.id = other.pop;
    row.name = other.name;
    // A running measurement hides an earlier result. Otherwise a round-trip time means the
    // location answers but has no link, and its absence means no answer came.
    row.state = other.measuring ? "measuring" : other.rtt_ms ? "not_needed" : "no_answer";
    row.link_state = "none";
    if (other.rtt_ms) row.ping_ms = static_cast<double>(*other.rtt_ms);
    row.site = entry_of(snapshot.pop_places, other.pop);
    return row;
}

// The hop to the location whose link reaches this computer.
PathHop link_hop(const RuntimeSnapshot& snapshot, u16 via, const PlayerDoc& first) {
    // Starts as "unknown" with the ping from the first player's link leg, and is returned like
    // that when no link row has this id.
    PathHop hop{via, location_name(snapshot, via, first.via_name), "unknown", first.legs.link.rtt_ms};
    const auto& links = snapshot.status.links;
    const auto link =
        std::find_if(links.begin(), links.end(), [&](const LinkView& row) { return row.pop == via; });
    if (link == links.end()) return hop;
    // A link that is not up loses the player's ping too, so a hop shown as "down" never carries a
    // number.
    if (link->state != "up") {
        hop.state = "down";
        hop.ping_ms.reset();
        return hop;
    }
    const auto& last = snapshot.status.last_failover;
    // Only a switch towards this location counts, and the limit is inclusive: after 600 s the hop
    // is still a "backup", after 601 s an active link is "ok".
    const bool settling = last && last->to_pop == via && last->ago_s <= k_settling_s;
    hop.state = link->role == "active" && !settling ? "ok" : "backup";
    return hop;
}

// The hop between the players' entry location and the linked one, measured by the first player
// of the group whose mesh leg is "ok".
PathHop entry_hop(const RuntimeSnapshot& snapshot, u16 entry, const std::vector<const PlayerDoc*>& group) {
    // group.front() is valid because a group comes into being with its first player.
    PathHop hop{entry, location_name(snapshot, entry, group.front()->entry_name), "unknown", std::nullopt};
    const auto measured = std::find_if(
        group.begin(), group.end(), [](const PlayerDoc* player) { return player->legs.mesh.state == "ok"; });
    // Only the first player with an "ok" mesh leg is asked. If that one has no round-trip time,
    // the hop stays "unknown" even when a later player has one.
    if (measured != group.end() && (*measured)->legs.mesh.rtt_ms) {
        hop.state = "ok";
        hop.ping_ms = (*measured)->legs.mesh.rtt_ms;
    }
    return hop;
}

// The path view's one member that is not a plain record: it is written in one of two forms.
class PathViewCodec {
public:
    using value_type = PathView;
    // The path is only ever written.
    Result<void> read(json::Reader& reader, PathView&) const {
        return reader.error("a path view is not read");
    }
    void write(json::Output& out, const PathView& view) const;
    std::string_view expected() const { return "enum PathView"; }
};

const json::Record<LocationChoice>& location_choice_record() {
    static const auto record =
        json::Record<LocationChoice>("LocationChoice")
            .required("automatic", &LocationChoice::automatic, json::boolean())
            .nullable("primary", &LocationChoice::primary, json::unsigned_integer<u16>())
            .nullable("backup", &LocationChoice::backup, json::unsigned_integer<u16>());
    return record;
}

const json::Record<LocationRow>& location_row_record() {
    // The link-only members of a row without a link keep their defaults, so jitter_ms is null and
    // loss_percent is 0 there. A reader must look at link_state to tell that 0 from a measured
    // one.
    static const auto record =
        json::Record<LocationRow>("LocationRow")
            .nullable("id", &LocationRow::id, json::unsigned_integer<u16>())
            .required("name", &LocationRow::name, json::string())
            .required("state", &LocationRow::state, json::string())
            .required("link_state", &LocationRow::link_state, json::string())
            .required("in_use", &LocationRow::in_use, json::boolean())
            .nullable("ping_ms", &LocationRow::ping_ms, json::number())
            .nullable("jitter_ms", &LocationRow::jitter_ms, json::number())
            .required("loss_percent", &LocationRow::loss_percent, json::number())
            .nullable("connected_for_s", &LocationRow::connected_for_s, json::unsigned_integer<u64>())
            .required("closing", &LocationRow::closing, json::boolean())
            .nullable("refused", &LocationRow::refused, json::string())
            .nullable("history", &LocationRow::history, history::history_record())
            .nullable("site", &LocationRow::site, json::string());
    return record;
}

const json::Record<LocationSwitch>& location_switch_record() {
    static const auto record = json::Record<LocationSwitch>("LocationSwitch")
                                   .nullable("from", &LocationSwitch::from, json::string())
                                   .nullable("to", &LocationSwitch::to, json::string())
                                   .required("gap_ms", &LocationSwitch::gap_ms, json::unsigned_integer<u64>())
                                   .required("ago_s", &LocationSwitch::ago_s, json::unsigned_integer<u64>());
    return record;
}

const json::Record<PathHop>& path_hop_record() {
    static const auto record =
        json::Record<PathHop>("PathHop")
            .required("location_id", &PathHop::location_id, json::unsigned_integer<u16>())
            .required("name", &PathHop::name, json::string())
            .required("state", &PathHop::state, json::string())
            .nullable("ping_ms", &PathHop::ping_ms, json::number());
    return record;
}

void PathViewCodec::write(json::Output& out, const PathView& view) const {
    static const auto unavailable = json::Record<PathUnavailable>("PathUnavailable")
                                        .required("available", &PathUnavailable::available, json::boolean())
                                        .required("reason", &PathUnavailable::reason, json::string());
    static const auto available =
        json::Record<PathAvailable>("PathAvailable")
            .required("available", &PathAvailable::available, json::boolean())
            .required("measured_ago_s", &PathAvailable::measured_ago_s, json::unsigned_integer<u64>())
            .required("hops", &PathAvailable::hops, json::list_of(path_hop_record()))
            .nullable("game_ping_ms", &PathAvailable::game_ping_ms, json::number())
            .required("players", &PathAvailable::players, json::unsigned_integer<u64>())
            .required("players_total", &PathAvailable::players_total, json::unsigned_integer<u64>());
    // The variant has two alternatives, so when get_if finds no PathAvailable the value is a
    // PathUnavailable and std::get succeeds. A third form would need its own branch here.
    if (const auto* path = std::get_if<PathAvailable>(&view))
        available.write(out, *path);
    else
        unavailable.write(out, std::get<PathUnavailable>(view));
}

const json::Record<LocationsView>& locations_view_record() {
    static const auto record =
        json::Record<LocationsView>("LocationsView")
            .required("locations", &LocationsView::locations, json::list_of(location_row_record()))
            .nullable("choice", &LocationsView::choice, location_choice_record())
            .required("switches", &LocationsView::switches, json::unsigned_integer<u64>())
            .nullable("last_switch", &LocationsView::last_switch, location_switch_record())
            .required("path", &LocationsView::path, PathViewCodec());
    return record;
}

}  // namespace

std::string location_name(const RuntimeSnapshot& snapshot, u16 id, std::optional<std::string_view> fallback) {
    // A listed name is returned even when it is empty; the fallback serves only ids missing from
    // the list.
    if (const auto name = snapshot.pop_names.find(id); name != snapshot.pop_names.end()) return name->second;
    if (fallback) return std::string(*fallback);
    return "location " + std::to_string(id);
}

std::vector<LocationRow> build_location_rows(const RuntimeSnapshot& snapshot) {
    std::vector<LocationRow> rows;
    rows.reserve(snapshot.status.links.size() + snapshot.status.others.size());
    // Links go first, in the status document's order, and the other PoPs follow in theirs; nothing
    // is sorted or merged here.
    for (const LinkView& link : snapshot.status.links) rows.push_back(link_row(snapshot, link));
    for (const OtherPop& other : snapshot.status.others) rows.push_back(other_row(snapshot, other));
    return rows;
}

PathView build_path_view(const RuntimeSnapshot& snapshot) {
    if (!snapshot.players.reporting) return PathUnavailable{};
    // Players by (via, entry), in ascending order of the pair.
    std::map<std::pair<u16, u16>, std::vector<const PlayerDoc*>> groups;
    u64 players_total = 0;
    for (const PlayerDoc& player : snapshot.players.players) {
        // A player missing either id belongs to no route and is left out of players_total as well,
        // so that total can be smaller than the number of players reported.
        if (!player.via_pop || !player.entry_pop) continue;
        // The groups hold pointers into the snapshot's player list, so they are valid only while
        // the snapshot is alive and unchanged; none of them goes into the result.
        groups[{*player.via_pop, *player.entry_pop}].push_back(&player);
        ++players_total;
    }
    if (groups.empty()) return PathUnavailable{};
    auto largest = groups.begin();
    // The strict comparison keeps the earlier pair on a tie: with three players each on (1, 2) and
    // (1, 5), the route shown is (1, 2).
    for (auto group = groups.begin(); group != groups.end(); ++group)
        if (group->second.size() > largest->second.size()) largest = group;
    const auto [via, entry] = largest->first;
    const std::vector<const PlayerDoc*>& group = largest->second;
    // The group's first player in snapshot order stands for the whole group: it supplies the
    // fallback names, the first hop's ping and the tunnel id for the game ping.
    const PlayerDoc& first = *group.front();

    PathAvailable path;
    path.hops.push_back(link_hop(snapshot, via, first));
    // When players enter at the linked location itself there is no second leg, so the path has one
    // hop.
    if (entry != via) path.hops.push_back(entry_hop(snapshot, entry, group));
    path.game_ping_ms = local_ping_ms(snapshot, first.tunnel_id);
    std::optional<u64> newest;
    // Keeps the smallest age, which is the latest report: ages of 12, none and 4 give 4. Players
    // without an age are passed over, and if no player has one the view says 0.
    for (const PlayerDoc* player : group)
        if (player->reported_ago_s && (!newest || *player->reported_ago_s < *newest))
            newest = player->reported_ago_s;
    path.measured_ago_s = newest.value_or(0);
    path.players = group.size();
    path.players_total = players_total;
    return path;
}

LocationsView build_locations_view(const RuntimeSnapshot& snapshot) {
    const documents::Status& status = snapshot.status;
    LocationsView view;
    view.locations = build_location_rows(snapshot);
    view.choice = location_choice(snapshot.locations);
    view.switches = status.failovers;
    // Without a failover, last_switch stays absent. With one, a PoP missing from the name list
    // gives a null name here, not the "location {id}" text that location_name would make.
    if (const auto& last = status.last_failover)
        view.last_switch =
            LocationSwitch{entry_of(snapshot.pop_names, last->from_pop),
                           entry_of(snapshot.pop_names, last->to_pop), last->gap_ms, last->ago_s};
    // Built from the same snapshot as the rows, so a hop's state and its location's row describe
    // the same moment.
    view.path = build_path_view(snapshot);
    return view;
}

void serialize_locations_view(const LocationsView& view, std::string& out) {
    json::write_text(locations_view_record(), view, out);
}

void serialize_path_view(const PathView& view, std::string& out) {
    // Uses the codec directly, so the path has the same form alone as inside the locations view.
    json::write_text(PathViewCodec(), view, out);
}

void serialize_location_choice(const LocationChoice& choice, std::string& out) {
    json::write_text(location_choice_record(), choice, out);
}

json::Value locations_view_value(const LocationsView& view) {
    // Goes through the same record as the text, so a key added there reaches the bug report too.
    return json::to_value(locations_view_record(), view);
}

}  // namespace veskaloom::local::views
