/*
 * Turns one runtime snapshot into the list of game servers and writes that list as JSON.
 * build_server_views groups the tunnel rows by tunnel id and hands each group to server_view,
 * which fills one ServerView from small helpers for the verdict, the join address, the ports and
 * the players. The groups hold pointers into the snapshot's tunnels, so the snapshot must stay
 * alive and unchanged while views are built; the finished views own their data. Text and tree
 * output share write_servers and one record description, so both carry the same keys.
 */
#include "agent/local/views/server_views.hpp"

#include <algorithm>
#include <map>

#include "agent/local/views/status_view.hpp"
#include "base/decimal.hpp"
#include "json/record.hpp"

namespace veskaloom::local::views {

namespace {

using documents::PlayerDoc;
using veskaloom::views::TunnelView;
using Rows = std::vector<const TunnelView*>;

// Gives the first match in snapshot order, so when several rows qualify the earlier one decides.
// The pointer refers to the snapshot's own row, and null means no row passed the test.
template <typename Test>
const TunnelView* first_row(const Rows& rows, Test test) {
    const auto row =
        std::find_if(rows.begin(), rows.end(), [&](const TunnelView* view) { return test(*view); });
    return row == rows.end() ? nullptr : *row;
}

// The text after the last ':' of a public address (possibly empty); none without a ':'.
std::optional<std::string_view> port_text(const std::optional<std::string>& public_address) {
    // The result is a view into the caller's string and must not outlive it. For example
    // "host:25565" gives "25565" and "host:" gives an empty text, while "host" gives none.
    if (!public_address) return std::nullopt;
    const auto colon = public_address->rfind(':');
    if (colon == std::string::npos) return std::nullopt;
    return std::string_view(*public_address).substr(colon + 1);
}

// Both members are views, which works because judge fills them from string literals only;
// server_view copies them into owned strings.
struct Verdict {
    std::string_view state;
    std::optional<std::string_view> problem;
};

// A server that cannot be served says why in its note, whatever the agent's state; the others
// are as good as the agent's link to the edge and the game server's last local check.
Verdict judge(const Rows& rows, std::string_view state_code, const std::string* check) {
    const TunnelView* noted = first_row(rows, [](const TunnelView& row) { return row.note.has_value(); });
    // A note counts only when no row at all has a local target. A server whose TCP row has a
    // target and whose UDP row carries a note therefore goes on to the checks below.
    if (noted && !first_row(rows, [](const TunnelView& row) { return row.local.has_value(); })) {
        // The problem code is picked by the opening words of the note, so these prefixes must stay
        // in step with the text put into the note. Any other wording ends up as
        // "no_public_address".
        if (noted->note->starts_with("cannot resolve")) return {"needs_setup", "cannot_resolve"};
        if (noted->note->starts_with("no local target")) return {"needs_setup", "no_local_target"};
        return {"needs_setup", "no_public_address"};
    }
    // The codes come from agent_state_code. "not_set_up" is told apart because it has its own
    // problem code; every other code except "online", such as "paused" or "connecting", becomes
    // "not_connected".
    if (state_code == "not_set_up") return {"offline", "not_set_up"};
    if (state_code != "online") return {"offline", "not_connected"};
    // The local check is looked at only once the agent is online, so a link problem hides a game
    // server problem. No check yet, or any outcome other than these two, counts as ready.
    if (check && *check == "bedrock") return {"needs_setup", "bedrock_server"};
    if (check && *check == "unreachable") return {"game_server_off", "game_server_not_answering"};
    return {"ready", std::nullopt};
}

// A hostname server joins at label.domain, with the TCP port unless the edge routes by host
// name; the others at their public address, unless the edge routes them by a host name they
// do not have.
JoinInfo join_info(const Rows& rows) {
    const TunnelView* named =
        first_row(rows, [](const TunnelView& row) { return !row.label.empty() && !row.domain.empty(); });
    // One routed row is enough to treat the whole server as routed by host name, even if its other
    // rows are not.
    const bool routed = first_row(rows, [](const TunnelView& row) { return row.hostname_routed; }) != nullptr;
    const TunnelView* tcp = first_row(rows, [](const TunnelView& row) { return row.proto == "tcp"; });
    // front() needs at least one row. build_server_views ensures this, because it creates a group
    // only while adding a row to it.
    const TunnelView& port_row = tcp ? *tcp : *rows.front();
    if (named) {
        // Label "a", domain "b.c" and a port text of 25565 give "a.b.c:25565", or just "a.b.c"
        // when a row is routed by host name.
        std::string host = named->label + "." + named->domain;
        if (const auto port = port_text(port_row.public_address); port && !routed)
            host += ":" + std::string(*port);
        return {std::move(host), "hostname"};
    }
    if (!routed && port_row.public_address) return {port_row.public_address, "ip_port"};
    // The default JoinInfo has no address and kind "none", which is what a routed server without a
    // name, or a port row without a public address, ends up with.
    return {};
}

// The lowest public port of a game that works only when players use the game's own port.
std::optional<u16> needs_port(const Rows& rows, const profiles::Profile* profile) {
    // A profile that is unknown, or that does not ask for matching ports, puts no demand on the
    // port.
    if (!profile || !profile->matching_ports) return std::nullopt;
    std::optional<u16> lowest;
    for (const TunnelView* row : rows) {
        const auto text = port_text(row->public_address);
        if (!text) continue;
        // The limit 0xffff is the largest u16, which the narrowing cast below relies on. Text that
        // does not parse just leaves its row out.
        const auto port = parse_decimal(*text, 0xffff);
        // Public ports 25570 and 25565 give 25565, whichever row comes first.
        if (port && (!lowest || *port < *lowest)) lowest = static_cast<u16>(*port);
    }
    return lowest;
}

// Builds the view of one server from its rows, which must not be empty. The state code is passed
// in because it belongs to the agent as a whole and is the same for each server.
ServerView server_view(const RuntimeSnapshot& snapshot, u64 id, const Rows& rows, std::string_view state_code,
                       const profiles::Registry& registry) {
    ServerView view;
    // The id is carried as text; a u64 can exceed the 2^53 up to which JavaScript numbers hold
    // every integer exactly.
    view.id = std::to_string(id);
    if (const TunnelView* labelled =
            first_row(rows, [](const TunnelView& row) { return !row.label.empty(); }))
        view.name = labelled->label;
    // Stays null both when no row names a profile and when the registry does not know the name. In
    // the second case the view still gets a GameRef with the raw profile and no display name, and
    // needs_port later gives none.
    const profiles::Profile* profile = nullptr;
    if (const TunnelView* game =
            first_row(rows, [](const TunnelView& row) { return !row.profile.empty(); })) {
        profile = profiles::find_profile(registry, game->profile);
        view.game = GameRef{game->profile, profile ? std::optional(profile->name) : std::nullopt};
    }
    view.join = join_info(rows);
    if (const TunnelView* local =
            first_row(rows, [](const TunnelView& row) { return row.local.has_value(); }))
        view.local_target = local->local;

    const auto check = snapshot.server_checks.find(id);
    // Null stands for a server that has not been checked. The pointer refers into the snapshot's
    // map and is used only within this call.
    const std::string* outcome = check == snapshot.server_checks.end() ? nullptr : &check->second;
    const Verdict verdict = judge(rows, state_code, outcome);
    view.state = verdict.state;
    if (verdict.problem) view.problem = std::string(*verdict.problem);
    // The flag has three states: it stays none without an outcome, and also for outcomes such as
    // "bedrock" that are neither of these two.
    if (outcome && *outcome == "reachable") view.server_running = true;
    if (outcome && *outcome == "unreachable") view.server_running = false;

    if (const auto count = snapshot.players_per_server.find(id); count != snapshot.players_per_server.end())
        view.players_online = count->second;
    // The list is created before any player is added, so an edge that reports players but has none
    // here gives an empty list, while an edge that does not report gives none. The count above is
    // taken separately and does not depend on this.
    if (snapshot.players.reporting) {
        view.players.emplace();
        for (const PlayerDoc& player : snapshot.players.players)
            if (player.tunnel_id == id) view.players->push_back(player_row(player));
    }
    view.local_ping_ms = local_ping_ms(snapshot, id);
    view.ports = port_rows(rows);
    view.needs_port = needs_port(rows, profile);
    return view;
}

// The records are built on the first call and shared afterwards. The inner ones are declared first
// because the ServerView record at the end is composed from them. A new field of a view reaches
// the JSON only when it is added here too.
const json::Record<ServerView>& server_view_record() {
    using Points = std::vector<std::optional<double>>;
    static const auto game = json::Record<GameRef>("GameRef")
                                 .required("profile", &GameRef::profile, json::string())
                                 .nullable("name", &GameRef::name, json::string());
    static const auto join = json::Record<JoinInfo>("JoinInfo")
                                 .nullable("address", &JoinInfo::address, json::string())
                                 .required("kind", &JoinInfo::kind, json::string());
    // The key is "public", a C++ keyword, so the member has to go by another name.
    static const auto port = json::Record<PortRow>("PortRow")
                                 .required("protocol", &PortRow::protocol, json::string())
                                 .nullable("public", &PortRow::public_address, json::string())
                                 .required("count", &PortRow::count, json::unsigned_integer<u16>())
                                 .required("proxy_protocol", &PortRow::proxy_protocol,
                                           json::enumeration(config::proxy_protocol_names()));
    // The points of history_ms are optional numbers, so a gap in the history stays in its place as
    // a null instead of shortening the list.
    static const auto player =
        json::Record<PlayerRow>("PlayerRow")
            .required("id", &PlayerRow::id, json::string())
            .nullable("ping_ms", &PlayerRow::ping_ms, json::number())
            .required("via", &PlayerRow::via, json::list_of(json::unsigned_integer<u16>()))
            .nullable("name", &PlayerRow::name, json::string())
            .required("history_ms", &PlayerRow::history_ms,
                      json::list_of<Points>(json::optional_of(json::number())))
            .nullable("entry_name", &PlayerRow::entry_name, json::string())
            .nullable("ping_age_s", &PlayerRow::ping_age_s, json::unsigned_integer<u64>())
            .required("ping_at_join", &PlayerRow::ping_at_join, json::boolean())
            .required("ping_stale", &PlayerRow::ping_stale, json::boolean())
            .nullable("estimate_ms", &PlayerRow::estimate_ms, json::number())
            .nullable("connected_for_s", &PlayerRow::connected_for_s, json::unsigned_integer<u64>());
    static const auto record =
        json::Record<ServerView>("ServerView")
            .required("id", &ServerView::id, json::string())
            .required("name", &ServerView::name, json::string())
            .nullable("game", &ServerView::game, game)
            .required("join", &ServerView::join, join)
            .nullable("local_target", &ServerView::local_target, json::string())
            .required("state", &ServerView::state, json::string())
            .nullable("problem", &ServerView::problem, json::string())
            .nullable("server_running", &ServerView::server_running, json::boolean())
            .required("players_online", &ServerView::players_online, json::unsigned_integer<u64>())
            .nullable("players", &ServerView::players, json::list_of(player))
            .nullable("local_ping_ms", &ServerView::local_ping_ms, json::number())
            .required("ports", &ServerView::ports, json::list_of(port))
            .nullable("needs_port", &ServerView::needs_port, json::unsigned_integer<u16>());
    return record;
}

// Takes the abstract output, so the same calls serve the text writer and the tree builder. The key
// has to be written directly before its list.
void write_servers(json::Output& out, const std::vector<ServerView>& servers) {
    out.begin_object();
    out.key("servers");
    json::list_of(server_view_record()).write(out, servers);
    out.end_object();
}

}  // namespace

// An ordered map does the grouping and the sorting at once: rows with ids 9, 4, 9 give two
// servers, first 4 with one row, then 9 with two rows in their snapshot order.
std::vector<ServerView> build_server_views(const RuntimeSnapshot& snapshot,
                                           const profiles::Registry& registry) {
    std::map<u64, Rows> servers;
    // The loop variable must remain a reference, since the address taken has to be that of the
    // snapshot's element and not of a copy that ends with the iteration.
    for (const TunnelView& row : snapshot.status.tunnels) servers[row.tunnel_id].push_back(&row);
    const std::string_view state_code = agent_state_code(snapshot);
    std::vector<ServerView> views;
    views.reserve(servers.size());
    for (const auto& [id, rows] : servers)
        views.push_back(server_view(snapshot, id, rows, state_code, registry));
    return views;
}

// The braces fill PortRow by position, so a change to its member order has to be matched here.
std::vector<PortRow> port_rows(const Rows& rows) {
    std::vector<PortRow> ports;
    ports.reserve(rows.size());
    for (const TunnelView* row : rows)
        ports.push_back({row->proto, row->public_address, row->port_count, row->proxy});
    return ports;
}

// Flattens one player document into a row. Only the player leg supplies the ping, its age and its
// staleness; the locations, names, estimate and connection time come from the document itself.
PlayerRow player_row(const PlayerDoc& player) {
    const documents::LegDoc& leg = player.legs.player;
    PlayerRow row;
    row.id = player.id;
    // A value left in a leg with any other state is withheld, so ping_ms being set also means that
    // the state was "ok" or "stale".
    if (leg.rtt_ms && (leg.state == "ok" || leg.state == "stale")) row.ping_ms = leg.rtt_ms;
    if (player.via_pop) row.via.push_back(*player.via_pop);
    // The optionals themselves are compared, so an entry without a linked location is still added.
    // Linked 3 with entry 3 gives [3], and linked 3 with entry 7 gives [3, 7].
    if (player.entry_pop && player.entry_pop != player.via_pop) row.via.push_back(*player.entry_pop);
    const auto& points = player.history.player_rtt_ms;
    // Taking the smaller of the two sizes keeps the start inside the vector: with 75 points it
    // begins at index 15, with 10 points at the first one.
    row.history_ms.assign(
        points.end() - static_cast<std::ptrdiff_t>(std::min(points.size(), k_player_history_points)),
        points.end());
    // The linked location's name stands in only when there is no separate entry. If there is an
    // entry without a name, the field stays none rather than showing another location's name.
    if (player.entry_name)
        row.entry_name = player.entry_name;
    else if (!player.entry_pop)
        row.entry_name = player.via_name;
    // Age and method describe the ping shown, so without one they keep their defaults of none and
    // false.
    if (row.ping_ms) {
        row.ping_age_s = leg.age_s;
        row.ping_at_join = leg.method && leg.method->ends_with("_join");
    }
    // Depends on the state alone, so it can be true while ping_ms is none.
    row.ping_stale = leg.state == "stale";
    row.estimate_ms = player.estimate_ms;
    row.connected_for_s = player.connected_s;
    return row;
}

// The writer works on the caller's string, to which the text is added.
void serialize_servers_view(const std::vector<ServerView>& servers, std::string& out) {
    json::TextWriter writer(out);
    write_servers(writer, servers);
}

json::Value servers_view_value(const std::vector<ServerView>& servers) {
    json::TreeBuilder builder;
    write_servers(builder, servers);
    return builder.take();
}

}  // namespace veskaloom::local::views
