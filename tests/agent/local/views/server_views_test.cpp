/*
 * Checks how a RuntimeSnapshot becomes the list of servers: tunnel rows are grouped by id, and
 * each group gets a state and problem, a join address, a needed port and player rows. The table
 * tests over snapshots start from online(), apply one case, and read the result through
 * only_server(), which builds the views and turns them into a value tree. That tree writes object
 * keys in byte order, while the serializer keeps its own member order, so the golden text and the
 * table texts are laid out differently. Two tests call player_row() directly and need no snapshot.
 */
#include "agent/local/views/server_views.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "agent/local/views/view_fixtures.hpp"

namespace veskaloom::local::views {
namespace {

using test::leg;
using test::member;
using test::player;
using test::tunnel;
using test::tunnel_doc;
using veskaloom::views::TunnelView;

// The baseline in which nothing outranks a server's own condition. With claimed false the problem
// becomes not_set_up, with another agent state it becomes not_connected, and without reporting the
// players member turns null, so a case can break one of these and see its effect alone.
RuntimeSnapshot online() {
    RuntimeSnapshot snapshot;
    snapshot.claimed = true;
    snapshot.status.state = "serving";
    snapshot.players.reporting = true;
    return snapshot;
}

// The local target matters to the state cases: a server with no target on its rows but with a note
// is expected as needs_setup.
TunnelView served(u64 id, std::string proto, std::string public_address) {
    TunnelView row = tunnel(id, std::move(proto), std::move(public_address));
    row.local = "127.0.0.1:7777";
    return row;
}

// The view of the one server in the snapshot, as a value tree.
json::Value only_server(const RuntimeSnapshot& snapshot) {
    const json::Value servers = servers_view_value(build_server_views(snapshot));
    // EXPECT rather than ASSERT, because ASSERT leaves a function with a plain return, which does
    // not compile in one that returns a value.
    EXPECT_EQ(servers.at("servers").size(), 1u);
    return servers.at("servers").at(0);
}

TEST(ServerViews, GoldenText) {
    RuntimeSnapshot snapshot = online();
    // This row and the UDP row below share id 42, so they form one server with two entries in
    // ports, each with its own proxy_protocol (v2 and off). Label, domain and profile are set on
    // the TCP row alone and still describe the whole server.
    TunnelView tcp = served(42, "tcp", "203.0.113.5:25565");
    tcp.label = "castle";
    tcp.domain = "play.example";
    tcp.profile = "minecraft-java";
    tcp.proxy = config::ProxyProtocol::v2;
    TunnelView udp = served(42, "udp", "203.0.113.5:25565");
    // With neither a target nor a public address, local_target and the join address are null, but
    // the port is still listed with its count of 1.
    TunnelView unserved = tunnel(9, "udp");
    unserved.note = "no pool address";
    // Server 9 is expected before 42 although its row comes last, so the output does not follow
    // row order. The result agrees with the numeric order of the ids, not with their text order,
    // where "42" would precede "9".
    snapshot.status.tunnels = {tcp, udp, unserved};
    snapshot.server_checks[42] = "reachable";
    // players_online is read from this map; server 9 has no entry and is expected to show 0.
    snapshot.players_per_server[42] = 1;
    // Two local legs for one server: the expected local_ping_ms is 0.4 from the ok leg, not the
    // stale 3.0 that stands first.
    snapshot.players.tunnels = {tunnel_doc(42, leg("stale", 3.0)), tunnel_doc(42, leg("ok", 0.4))};
    documents::PlayerDoc alex = player(42, 1, 2);
    alex.id = "a1b2c3d4e5f60718";
    alex.entry_name = "Paris";
    // Set to show that it stays out of the output: entry_name is known, so "Paris" is shown.
    alex.via_name = "Frankfurt";
    alex.legs.player = leg("ok", 23.45);
    // The "_join" ending is what makes ping_at_join true.
    alex.legs.player.method = "tcp_join";
    alex.legs.player.age_s = 4;
    alex.estimate_ms = 31.2;
    alex.connected_s = 600;
    // The missing sample must stay as a null between its neighbours; dropping it would shift the
    // later points of the history.
    alex.history.player_rtt_ms = {20.0, std::nullopt, 22.5};
    // The second player belongs to tunnel 7, which has no row here, so it must not appear under
    // either server.
    snapshot.players.players = {alex, player(7, 1, 1)};

    std::string text;
    serialize_servers_view(build_server_views(snapshot), text);
    EXPECT_EQ(
        text,
        R"({"servers":[{"id":"9","name":"","game":null,"join":{"address":null,"kind":"none"},)"
        R"("local_target":null,"state":"needs_setup","problem":"no_public_address","server_running":null,)"
        R"("players_online":0,"players":[],"local_ping_ms":null,)"
        R"("ports":[{"protocol":"udp","public":null,"count":1,"proxy_protocol":"off"}],"needs_port":null},)"
        R"({"id":"42","name":"castle","game":{"profile":"minecraft-java","name":"Minecraft: Java Edition"},)"
        R"("join":{"address":"castle.play.example:25565","kind":"hostname"},"local_target":"127.0.0.1:7777",)"
        R"("state":"ready","problem":null,"server_running":true,"players_online":1,)"
        R"("players":[{"id":"a1b2c3d4e5f60718","ping_ms":23.45,"via":[1,2],"name":null,)"
        R"("history_ms":[20.0,null,22.5],"entry_name":"Paris","ping_age_s":4,"ping_at_join":true,)"
        R"("ping_stale":false,"estimate_ms":31.2,"connected_for_s":600}],"local_ping_ms":0.4,)"
        R"("ports":[{"protocol":"tcp","public":"203.0.113.5:25565","count":1,"proxy_protocol":"v2"},)"
        R"({"protocol":"udp","public":"203.0.113.5:25565","count":1,"proxy_protocol":"off"}],)"
        R"("needs_port":null}]})");

    // Emptied so that the next comparison sees one document, whether the serializer appends or
    // replaces.
    text.clear();
    // A default snapshot still yields the servers member, as an empty array and not as null.
    serialize_servers_view(build_server_views(RuntimeSnapshot{}), text);
    EXPECT_EQ(text, R"({"servers":[]})");
}

TEST(ServerViews, StateAndProblem) {
    struct Case {
        std::string_view name;
        // Applied to a fresh snapshot that holds a single served TCP row with id 5, at index 0.
        std::function<void(RuntimeSnapshot&)> change;
        std::string_view expected;  // state, problem, server_running
    };
    // Puts row 0 into the shape of a tunnel that could not be set up: no target and a reason. The
    // inner lambda copies the text, because it runs after the parameter is gone.
    const auto note = [](std::string text) {
        return [text](RuntimeSnapshot& s) {
            s.status.tunnels[0].local.reset();
            s.status.tunnels[0].note = text;
        };
    };
    // The key 5 has to match the id of the row that the loop below creates, or the outcome would
    // belong to no server.
    const auto check = [](std::string outcome) {
        return [outcome](RuntimeSnapshot& s) { s.server_checks[5] = outcome; };
    };
    const auto agent = [](std::string state) {
        return [state](RuntimeSnapshot& s) { s.status.state = state; };
    };
    // The cases fix an order of precedence: a setup problem of the tunnel comes first, then an
    // agent that is not set up, then one that is not connected, and last the outcome of the server
    // check. For example, "unreachable" gives game_server_off while serving, but an isolated agent
    // with a reachable server is still offline.
    const Case cases[] = {
        {"cannot resolve, even not set up",
         [&](RuntimeSnapshot& s) {
             // Both reasons hold at once, and cannot_resolve must win over not_set_up.
             note("cannot resolve mc.lan")(s);
             s.claimed = false;
         },
         R"(["needs_setup","cannot_resolve",null])"},
        {"no local target", note("no local target set"), R"(["needs_setup","no_local_target",null])"},
        {"no pool address", note("no pool address"), R"(["needs_setup","no_public_address",null])"},
        {"a note shorter than the prefixes", note("cannot"), R"(["needs_setup","no_public_address",null])"},
        {"any other note", note(std::string(veskaloom::views::k_note_udp_7551)),
         R"(["needs_setup","no_public_address",null])"},
        {"a local target on another row",
         [&](RuntimeSnapshot& s) {
             // The extra row lands at index 1, so note() still strips the target from row 0. One
             // row with a target is enough for ready, and the note on the other is then ignored.
             s.status.tunnels.push_back(served(5, "udp", "203.0.113.5:7777"));
             note("no local target set")(s);
         },
         R"(["ready",null,null])"},
        {"neither target nor note", [](RuntimeSnapshot& s) { s.status.tunnels[0].local.reset(); },
         R"(["ready",null,null])"},
        {"not set up", [](RuntimeSnapshot& s) { s.claimed = false; }, R"(["offline","not_set_up",null])"},
        {"isolated", agent("isolated"), R"(["offline","not_connected",null])"},
        {"suspended", agent("suspended"), R"(["offline","not_connected",null])"},
        {"unclaimed", agent("unclaimed"), R"(["offline","not_connected",null])"},
        {"update required", agent("update_required"), R"(["offline","not_connected",null])"},
        {"connecting", agent("connecting"), R"(["offline","not_connected",null])"},
        {"no locations", [](RuntimeSnapshot& s) { s.status.no_pops = true; },
         R"(["offline","not_connected",null])"},
        {"offline with a reachable server",
         [&](RuntimeSnapshot& s) {
             // The state and server_running are independent here: the server is offline to
             // players, yet the check's answer is still passed on as true.
             agent("isolated")(s);
             check("reachable")(s);
         },
         R"(["offline","not_connected",true])"},
        {"bedrock", check("bedrock"), R"(["needs_setup","bedrock_server",null])"},
        {"unreachable", check("unreachable"), R"(["game_server_off","game_server_not_answering",false])"},
        {"unknown", check("unknown"), R"(["ready",null,null])"},
        {"reachable", check("reachable"), R"(["ready",null,true])"},
        {"no check yet", [](RuntimeSnapshot&) {}, R"(["ready",null,null])"},
    };
    for (const Case& c : cases) {
        RuntimeSnapshot snapshot = online();
        // The snapshot is rebuilt for each case, so no change carries over to the next.
        snapshot.status.tunnels = {served(5, "tcp", "203.0.113.5:7777")};
        c.change(snapshot);
        const json::Value view = only_server(snapshot);
        // The three members are joined into one array, so a single text comparison covers them and
        // a failure prints all three together.
        EXPECT_EQ(json::to_text(
                      json::Value::array({view.at("state"), view.at("problem"), view.at("server_running")})),
                  c.expected)
            << c.name;
    }
}

TEST(ServerViews, JoinAddress) {
    struct Case {
        std::string_view name;
        std::vector<TunnelView> rows;  // label "castle" and domain "play.example" where `named`
        std::string_view join;
    };
    // Every row gets id 5, so the rows of a case merge into one server. Label and domain are set
    // together or not at all; the case that needs only a label builds its row by hand.
    const auto row = [](std::string proto, std::optional<std::string> public_address, bool named,
                        bool routed) {
        TunnelView view = tunnel(5, std::move(proto), std::move(public_address));
        if (named) {
            view.label = "castle";
            view.domain = "play.example";
        }
        view.hostname_routed = routed;
        return view;
    };
    const Case cases[] = {
        {"host with the TCP port",
         {row("tcp", "203.0.113.5:25565", true, false)},
         R"({"address":"castle.play.example:25565","kind":"hostname"})"},
        {"routed by host name",
         {row("tcp", "203.0.113.5:25565", true, true)},
         R"({"address":"castle.play.example","kind":"hostname"})"},
        {"routing on another row",
         {row("tcp", "203.0.113.5:25565", true, false), row("udp", std::nullopt, false, true)},
         R"({"address":"castle.play.example","kind":"hostname"})"},
        {"public address without a colon",
         {row("tcp", "203.0.113.5", true, false)},
         R"({"address":"castle.play.example","kind":"hostname"})"},
        {"public address with an empty port",
         {row("tcp", "203.0.113.5:", true, false)},
         R"({"address":"castle.play.example:","kind":"hostname"})"},
        {"host from the UDP row, port from the TCP row",
         {row("udp", "203.0.113.5:19132", true, false), row("tcp", "203.0.113.5:25565", false, false)},
         R"({"address":"castle.play.example:25565","kind":"hostname"})"},
        {"without a TCP row the first row's port",
         {row("udp", "203.0.113.5:19132", true, false)},
         R"({"address":"castle.play.example:19132","kind":"hostname"})"},
        {"routed without label and domain",
         {row("tcp", "203.0.113.5:25565", false, true)},
         R"({"address":null,"kind":"none"})"},
        {"a label without a domain",
         {[&] {
             // A label without a domain makes no host name, so the result falls back to ip_port.
             // The lambda is called on the spot to build the row inside the initializer.
             TunnelView view = row("tcp", "203.0.113.5:25565", false, false);
             view.label = "castle";
             return view;
         }()},
         R"({"address":"203.0.113.5:25565","kind":"ip_port"})"},
        {"IP and port of the TCP row",
         {row("udp", "203.0.113.5:1000", false, false), row("tcp", "203.0.113.5:2000", false, false)},
         R"({"address":"203.0.113.5:2000","kind":"ip_port"})"},
        {"no public address", {row("tcp", std::nullopt, false, false)}, R"({"address":null,"kind":"none"})"},
    };
    for (const Case& c : cases) {
        RuntimeSnapshot snapshot = online();
        snapshot.status.tunnels = c.rows;
        EXPECT_EQ(member(only_server(snapshot), "join"), c.join) << c.name;
    }
}

TEST(ServerViews, NeedsPortForMatchingPortGames) {
    struct Case {
        std::string_view name;
        std::string profile;
        // One entry makes one UDP row of the same server; nullopt is a row without a public
        // address.
        std::vector<std::optional<std::string>> publics;
        std::string_view needs_port;
        std::string_view game;
    };
    // For satisfactory the lowest readable port is wanted: 25570 and 25565 give 25565. A leading
    // plus is accepted, while an empty port, "x1", a lone plus and 65536, one above the largest
    // 16-bit value, count as no port. A profile that is not known keeps its id in game with a null
    // name, whereas an empty profile makes game itself null.
    const Case cases[] = {
        {"the lowest port",
         "satisfactory",
         {"203.0.113.5:25570", "203.0.113.5:25565"},
         "25565",
         R"({"name":"Satisfactory","profile":"satisfactory"})"},
        {"a plus sign",
         "satisfactory",
         {"203.0.113.5:+7777"},
         "7777",
         R"({"name":"Satisfactory","profile":"satisfactory"})"},
        {"unreadable ports",
         "satisfactory",
         {"203.0.113.5:", "203.0.113.5:x1", "203.0.113.5:65536", "203.0.113.5:+", std::nullopt},
         "null",
         R"({"name":"Satisfactory","profile":"satisfactory"})"},
        {"a game without matching ports",
         "minecraft-java",
         {"203.0.113.5:25565"},
         "null",
         R"({"name":"Minecraft: Java Edition","profile":"minecraft-java"})"},
        {"an unknown profile",
         "my-game",
         {"203.0.113.5:25565"},
         "null",
         R"({"name":null,"profile":"my-game"})"},
        {"no profile", "", {"203.0.113.5:25565"}, "null", "null"},
    };
    for (const Case& c : cases) {
        RuntimeSnapshot snapshot = online();
        for (const auto& public_address : c.publics)
            snapshot.status.tunnels.push_back(tunnel(5, "udp", public_address));
        // The profile goes on the last row alone, so in the case with two ports it has to be found
        // beyond the first row. The call to back() relies on each case having at least one entry
        // in publics.
        snapshot.status.tunnels.back().profile = c.profile;
        const json::Value view = only_server(snapshot);
        EXPECT_EQ(member(view, "needs_port"), c.needs_port) << c.name;
        EXPECT_EQ(member(view, "game"), c.game) << c.name;
    }
}

TEST(ServerViews, PlayerRows) {
    struct Case {
        std::string_view name;
        std::function<void(documents::PlayerDoc&)> change;
        std::string_view row;
    };
    // Replaces the whole player leg before setting method and age. The captures are copies, since
    // the returned lambda outlives the arguments.
    const auto player_leg = [](std::string state, std::optional<double> rtt, std::string method, u64 age) {
        return [=](documents::PlayerDoc& p) {
            p.legs.player = leg(state, rtt);
            p.legs.player.method = method;
            p.legs.player.age_s = age;
        };
    };
    // A ping's age and its join mark are shown only together with a value. An unknown leg hides
    // its 20.0, so ping_age_s is null and ping_at_join false despite "tcp_join"; a stale leg
    // without a value keeps ping_stale true but loses the other two. The id ends in 15 because the
    // fixture computes 10 + 5 % 90.
    const Case cases[] = {
        {"an unknown leg with a value", player_leg("unknown", 20.0, "tcp_join", 3),
         R"({"connected_for_s":null,"entry_name":null,"estimate_ms":null,"history_ms":[],"id":"0000000000000015",)"
         R"("name":null,"ping_age_s":null,"ping_at_join":false,"ping_ms":null,"ping_stale":false,"via":[1,2]})"},
        {"a stale live leg", player_leg("stale", 20.0, "stun_live", 90),
         R"({"connected_for_s":null,"entry_name":null,"estimate_ms":null,"history_ms":[],"id":"0000000000000015",)"
         R"("name":null,"ping_age_s":90,"ping_at_join":false,"ping_ms":20.0,"ping_stale":true,"via":[1,2]})"},
        {"stale without a value", player_leg("stale", std::nullopt, "stun_join", 90),
         R"({"connected_for_s":null,"entry_name":null,"estimate_ms":null,"history_ms":[],"id":"0000000000000015",)"
         R"("name":null,"ping_age_s":null,"ping_at_join":false,"ping_ms":null,"ping_stale":true,"via":[1,2]})"},
        {"a method that is only the suffix", player_leg("ok", 20.0, "_join", 1),
         R"({"connected_for_s":null,"entry_name":null,"estimate_ms":null,"history_ms":[],"id":"0000000000000015",)"
         R"("name":null,"ping_age_s":1,"ping_at_join":true,"ping_ms":20.0,"ping_stale":false,"via":[1,2]})"},
    };
    for (const Case& c : cases) {
        documents::PlayerDoc doc = player(5, 1, 2);
        c.change(doc);
        // The row is wrapped in a bare ServerView to reach the JSON rendering without going
        // through build_server_views().
        ServerView server;
        server.players = std::vector{player_row(doc)};
        EXPECT_EQ(json::to_text(servers_view_value({server}).at("servers").at(0).at("players").at(0)), c.row)
            << c.name;
    }
}

TEST(ServerViews, PlayerRouteAndEntryName) {
    struct Case {
        std::string_view name;
        std::optional<u16> via;
        std::optional<u16> entry;
        std::optional<std::string> entry_name;
        std::vector<u16> shown_via;
        std::optional<std::string> shown_entry;
    };
    // The route lists the linked location and then the entry, leaving out a missing one and
    // merging equal ones: 1 and 1 give {1}. The linked location's name stands in for the entry
    // name only when the entry is unknown; a known entry without a name stays unnamed.
    const Case cases[] = {
        {"two locations", 1, 2, "Paris", {1, 2}, "Paris"},
        {"one location", 1, 1, std::nullopt, {1}, std::nullopt},
        {"only the linked location, named by it", 1, std::nullopt, std::nullopt, {1}, "Frankfurt"},
        {"only the entry", std::nullopt, 2, std::nullopt, {2}, std::nullopt},
        {"neither", std::nullopt, std::nullopt, std::nullopt, {}, "Frankfurt"},
    };
    for (const Case& c : cases) {
        documents::PlayerDoc doc = player(5, c.via, c.entry);
        doc.entry_name = c.entry_name;
        // Set in every case, so where no entry name is expected, that is due to the rule and not
        // to missing data.
        doc.via_name = "Frankfurt";
        const PlayerRow row = player_row(doc);
        EXPECT_EQ(row.via, c.shown_via) << c.name;
        EXPECT_EQ(row.entry_name, c.shown_entry) << c.name;
    }
}

TEST(ServerViews, PlayersOnlyWhileReporting) {
    RuntimeSnapshot snapshot = online();
    snapshot.status.tunnels = {served(5, "tcp", "203.0.113.5:7777")};
    // Deliberately different from the one player listed below, which shows that players_online
    // does not count the list.
    snapshot.players_per_server[5] = 2;
    documents::PlayerDoc doc = player(5, 1, 1);
    // With samples 0 to 74, the newest 60 are kept: 75 - 60 = 15, so the history starts at 15.0
    // and ends at 74.0 in index 59.
    for (int i = 0; i < 75; ++i) doc.history.player_rtt_ms.push_back(static_cast<double>(i));
    snapshot.players.players = {doc, player(6, 1, 1)};

    json::Value view = only_server(snapshot);
    ASSERT_EQ(view.at("players").size(), 1u);
    // Refers into view, so it must not be used after view is assigned again below.
    const json::Value& history = view.at("players").at(0).at("history_ms");
    ASSERT_EQ(history.size(), k_player_history_points);
    EXPECT_EQ(history.at(0), 15.0);
    EXPECT_EQ(history.at(59), 74.0);

    // Without reporting the list becomes null, meaning unknown, rather than an empty array, while
    // the count of 2 remains.
    snapshot.players.reporting = false;
    view = only_server(snapshot);
    EXPECT_EQ(member(view, "players"), "null");
    EXPECT_EQ(member(view, "players_online"), "2");
}

}  // namespace
}  // namespace veskaloom::local::views
