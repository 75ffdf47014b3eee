/*
 * Feeds hand-built RuntimeSnapshot values through the builders of the locations view and the path
 * view and checks the resulting JSON. Location rows come first from the links and then from the
 * other PoPs, with names, places and histories looked up in separate maps of the snapshot. The
 * path is worked out from the players: those with a full route are grouped by their (via, entry)
 * pair, and one group supplies the hops. The locations view embeds that path too, so changes to
 * path building also affect its output.
 */
#include "agent/local/views/location_views.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "agent/local/views/view_fixtures.hpp"

namespace veskaloom::local::views {
namespace {

using test::leg;
using test::link;
using test::player;
using test::tunnel_doc;

// Runs both stages, building the view and writing it as text, so a failure may come from either
// one.
std::string locations_text(const RuntimeSnapshot& snapshot) {
    std::string text;
    serialize_locations_view(build_locations_view(snapshot), text);
    return text;
}

std::string path_text(const RuntimeSnapshot& snapshot) {
    std::string text;
    serialize_path_view(build_path_view(snapshot), text);
    return text;
}

// The one location row of a snapshot with one link or one other PoP.
json::Value only_row(const RuntimeSnapshot& snapshot) {
    // Reads the tree form, so the row tests built on this helper cover locations_view_value, while
    // the golden test compares it with the text.
    const json::Value rows = locations_view_value(build_locations_view(snapshot)).at("locations");
    // EXPECT is needed here because the fatal ASSERT macros can only be used in functions that
    // return void.
    EXPECT_EQ(rows.size(), 1u);
    return rows.at(0);
}

TEST(LocationsView, GoldenText) {
    RuntimeSnapshot snapshot;
    documents::LinkView active = link(3, "up", "active");
    active.name = "Frankfurt";
    active.addr = "198.51.100.7:7844";
    // Measures are shown with one decimal: 12.25 becomes 12.3, the jitter 0.44 becomes 0.4, and 15
    // per mille becomes 1.5 percent.
    active.rtt_ms = 12.25;
    active.jitter_ms = 0.44;
    active.loss_permille = 15;
    active.up_for_s = 61;
    documents::LinkView refused = link(4, "refused");
    refused.addr = "198.51.100.8:7844";
    refused.refusal = "UnknownAgent";
    // Rows keep this order, links before the PoPs without one, which gives ids 3, 4, 5 in the
    // expected text.
    snapshot.status.links = {active, refused};
    snapshot.status.others = {{5, "Paris", 21, false}};
    snapshot.status.failovers = 2;
    // The first two numbers are location ids, from and to. They are shown as names, so 4 and 3
    // become Dublin and Frankfurt; 250 is the gap in milliseconds and 30 the age in seconds.
    snapshot.status.last_failover = documents::FailoverView{4, 3, 250, 30};
    snapshot.pop_names = {{3, "Frankfurt"}, {4, "Dublin"}, {5, "Paris"}};
    // Location 4 has no entry here, so its site must be null.
    snapshot.pop_places = {{3, "fra"}, {5, "par"}};
    history::History history;
    history.ping_ms = {12.3};
    history.loss_percent = {std::nullopt};
    history.down_bps = {1000};
    history.up_bps = {std::nullopt};
    // Histories are found by the address of the link, not by location id. Only the first link has
    // this address; the refused one gets a null history.
    snapshot.link_history = {{"198.51.100.7:7844", history}};
    snapshot.locations = runtime::LocationPick{true, false, 3, 5};

    const std::string_view expected =
        R"({"locations":[{"id":3,"name":"Frankfurt","state":"connected","link_state":"up","in_use":true,)"
        R"("ping_ms":12.3,"jitter_ms":0.4,"loss_percent":1.5,"connected_for_s":61,"closing":false,"refused":null,)"
        R"("history":{"step_s":5,"ping_ms":[12.3],"loss_percent":[null],"down_bps":[1000],"up_bps":[null]},)"
        R"("site":"fra"},{"id":4,"name":"Dublin","state":"refused","link_state":"refused","in_use":false,)"
        R"("ping_ms":null,"jitter_ms":null,"loss_percent":0.0,"connected_for_s":null,"closing":false,)"
        R"("refused":"unknown_agent","history":null,"site":null},{"id":5,"name":"Paris","state":"not_needed",)"
        R"("link_state":"none","in_use":false,"ping_ms":21.0,"jitter_ms":null,"loss_percent":0.0,)"
        R"("connected_for_s":null,"closing":false,"refused":null,"history":null,"site":"par"}],)"
        R"("choice":{"automatic":false,"primary":3,"backup":5},"switches":2,)"
        R"("last_switch":{"from":"Dublin","to":"Frankfurt","gap_ms":250,"ago_s":30},)"
        R"("path":{"available":false,"reason":"not_available_yet"}})";
    EXPECT_EQ(locations_text(snapshot), expected);
    EXPECT_EQ(locations_view_value(build_locations_view(snapshot)), *json::parse_value(expected));

    // An empty snapshot still yields every top-level member, with null for a missing choice or
    // switch and an unavailable path.
    EXPECT_EQ(locations_text(RuntimeSnapshot{}),
              R"({"locations":[],"choice":null,"switches":0,"last_switch":null,)"
              R"("path":{"available":false,"reason":"not_available_yet"}})");
}

TEST(LocationsView, LinkRows) {
    struct Case {
        std::string_view name;
        std::function<void(documents::LinkView&)> change;
        std::string_view row;  // the members the case is about
    };
    // The inner lambda captures by copy because text and role are parameters, gone by the time the
    // case is run.
    const auto state = [](std::string text, std::string role) {
        return [=](documents::LinkView& l) {
            l.state = text;
            l.role = role;
        };
    };
    // A link counts as in use only when it is both up and active, so an idle link with the active
    // role gives false. Three states lead to "connecting"; "closed" and the unrecognised "Up" give
    // "waiting", like "backoff". The link's own state is passed on unchanged, including its
    // capitals.
    const Case cases[] = {
        {"up and active", state("up", "active"), R"(["connected","up",true])"},
        {"up as standby", state("up", "standby"), R"(["connected","up",false])"},
        {"idle", state("idle", "active"), R"(["connecting","idle",false])"},
        {"discovering", state("discovering", "standby"), R"(["connecting","discovering",false])"},
        {"handshaking", state("handshaking", "standby"), R"(["connecting","handshaking",false])"},
        {"refused", state("refused", "standby"), R"(["refused","refused",false])"},
        {"backoff", state("backoff", "active"), R"(["waiting","backoff",false])"},
        {"closed", state("closed", "standby"), R"(["waiting","closed",false])"},
        {"compared exactly", state("Up", "active"), R"(["waiting","Up",false])"},
    };
    for (const Case& c : cases) {
        RuntimeSnapshot snapshot;
        snapshot.status.links = {link(3, "")};
        c.change(snapshot.status.links[0]);
        const json::Value row = only_row(snapshot);
        EXPECT_EQ(
            json::to_text(json::Value::array({row.at("state"), row.at("link_state"), row.at("in_use")})),
            c.row)
            << c.name;
    }
}

TEST(LocationsView, RefusalsAsCodes) {
    // Only ASCII letters and digits survive. A capital is lowered and gets an underscore in front
    // unless it is the very first character of the input. So " Space" gives "_space", since its S
    // stands second, and the underscore in pop_versions is dropped like the braces and the colon.
    // The two bytes of the leading non-ASCII letter vanish, which leaves "rger_x".
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"UnknownAgent", "unknown_agent"},
        {"Suspended", "suspended"},
        {"Draining", "draining"},
        {"UnsupportedVersion", "unsupported_version"},
        {"UnsupportedVersion { pop_versions: VersionSet(6) }", "unsupported_versionpopversions_version_set6"},
        {"Other(7)", "other7"},
        {"\xc3\x84rgerX", "rger_x"},
        {" Space", "_space"},
    };
    for (const auto& [refusal, code] : cases) {
        RuntimeSnapshot snapshot;
        snapshot.status.links = {link(3, "refused")};
        snapshot.status.links[0].refusal = std::string(refusal);
        EXPECT_EQ(only_row(snapshot).at("refused"), code) << refusal;
    }
}

TEST(LocationsView, MeasuresAndNames) {
    struct Case {
        std::string_view name;
        std::optional<double> rtt_ms;
        u16 loss_permille;
        std::string link_name;
        std::string_view shown;  // ping_ms, loss_percent, name
    };
    // Halves round up at the first decimal: 0.05 becomes 0.1, while 12.34 stays at 12.3. Loss is
    // the per mille value divided by ten, so 1 gives 0.1 and 1000 gives 100.0. Whole results keep
    // their ".0".
    const Case cases[] = {
        {"a half rounds up", 12.25, 0, "Frankfurt", R"([12.3,0.0,"Frankfurt"])"},
        {"below a half rounds down", 12.34, 1000, "Frankfurt", R"([12.3,100.0,"Frankfurt"])"},
        {"a small half", 0.05, 15, "Frankfurt", R"([0.1,1.5,"Frankfurt"])"},
        {"whole", 12.0, 1, "Frankfurt", R"([12.0,0.1,"Frankfurt"])"},
        {"no value, name from the list", std::nullopt, 0, "", R"([null,0.0,"Berlin"])"},
    };
    for (const Case& c : cases) {
        RuntimeSnapshot snapshot;
        snapshot.status.links = {link(3, "up")};
        snapshot.status.links[0].rtt_ms = c.rtt_ms;
        snapshot.status.links[0].loss_permille = c.loss_permille;
        snapshot.status.links[0].name = c.link_name;
        // This name is set in every case but shows only when the link has none of its own, as in
        // the last case.
        snapshot.pop_names[3] = "Berlin";
        const json::Value row = only_row(snapshot);
        EXPECT_EQ(
            json::to_text(json::Value::array({row.at("ping_ms"), row.at("loss_percent"), row.at("name")})),
            c.shown)
            << c.name;
    }
    RuntimeSnapshot unnamed;
    // One link has no id to look up and the other has an id missing from the name list. Both must
    // give an empty string as name, not null.
    unnamed.status.links = {link(std::nullopt, "up"), link(9, "up")};
    const json::Value rows = locations_view_value(build_locations_view(unnamed)).at("locations");
    EXPECT_EQ(rows.at(0).at("name"), "");
    EXPECT_EQ(rows.at(0).at("id"), nullptr);
    EXPECT_EQ(rows.at(1).at("name"), "");
}

TEST(LocationsView, LocationsWithoutALink) {
    struct Case {
        std::string_view name;
        documents::OtherPop other;
        std::string_view row;
    };
    // The measuring flag decides first: the same 21 ms gives "measuring" with it and "not_needed"
    // without. With neither the flag nor a ping the state is "no_answer". Such rows have no link,
    // so their link members hold fixed values, among them a loss of 0.0.
    const Case cases[] = {
        {"measuring",
         {5, "Paris", 21, true},
         R"({"closing":false,"connected_for_s":null,"history":null,"id":5,"in_use":false,"jitter_ms":null,)"
         R"("link_state":"none","loss_percent":0.0,"name":"Paris","ping_ms":21.0,"refused":null,"site":"par",)"
         R"("state":"measuring"})"},
        {"answered",
         {5, "Paris", 21, false},
         R"({"closing":false,"connected_for_s":null,"history":null,"id":5,"in_use":false,"jitter_ms":null,)"
         R"("link_state":"none","loss_percent":0.0,"name":"Paris","ping_ms":21.0,"refused":null,"site":"par",)"
         R"("state":"not_needed"})"},
        {"no answer, no id",
         {std::nullopt, "Oslo", std::nullopt, false},
         R"({"closing":false,"connected_for_s":null,"history":null,"id":null,"in_use":false,"jitter_ms":null,)"
         R"("link_state":"none","loss_percent":0.0,"name":"Oslo","ping_ms":null,"refused":null,"site":null,)"
         R"("state":"no_answer"})"},
    };
    for (const Case& c : cases) {
        RuntimeSnapshot snapshot;
        snapshot.status.others = {c.other};
        // The place is found by id, so the row without an id has a null site.
        snapshot.pop_places = {{5, "par"}};
        EXPECT_EQ(json::to_text(only_row(snapshot)), c.row) << c.name;
    }
}

TEST(LocationsView, Choice) {
    struct Case {
        std::string_view name;
        runtime::LocationPick pick;
        std::string_view choice;
    };
    // The first flag tells whether there is a choice to show at all, the second whether it is
    // automatic. Ids 3 and 5 are filled in even where they must not appear: no choice gives null,
    // and an automatic one hides both. By hand, a missing id is shown as null and the other is
    // kept.
    const Case cases[] = {
        {"PoPs given on the command line", {false, false, 3, 5}, "null"},
        {"automatic", {true, true, 3, 5}, R"({"automatic":true,"backup":null,"primary":null})"},
        {"by hand", {true, false, 3, 5}, R"({"automatic":false,"backup":5,"primary":3})"},
        {"by hand, a location gone",
         {true, false, std::nullopt, 5},
         R"({"automatic":false,"backup":5,"primary":null})"},
    };
    for (const Case& c : cases) {
        RuntimeSnapshot snapshot;
        snapshot.locations = c.pick;
        EXPECT_EQ(json::to_text(locations_view_value(build_locations_view(snapshot)).at("choice")), c.choice)
            << c.name;
    }
}

TEST(LocationsView, LastSwitchAndTheChoiceAnswer) {
    RuntimeSnapshot snapshot;
    snapshot.status.failovers = 1;
    // Neither end can be named, one for lack of an id and the other because 7 is not in the name
    // list. Here an unknown name is null, unlike the empty string in a location row.
    snapshot.status.last_failover = documents::FailoverView{std::nullopt, 7, 40, 2};
    snapshot.pop_names = {{3, "Frankfurt"}};
    const json::Value view = locations_view_value(build_locations_view(snapshot));
    EXPECT_EQ(json::to_text(view.at("last_switch")), R"({"ago_s":2,"from":null,"gap_ms":40,"to":null})");

    std::string text;
    // The answer to a choice has the same three members as "choice" in the view, written in the
    // order automatic, primary, backup.
    serialize_location_choice(LocationChoice{false, 3, std::nullopt}, text);
    EXPECT_EQ(text, R"({"automatic":false,"primary":3,"backup":null})");
}

// Players on routes through locations 1 (Frankfurt, linked) and 2 (Paris).
RuntimeSnapshot reporting() {
    RuntimeSnapshot snapshot;
    // Without this flag no path is shown whatever the players hold, so the first case of the forms
    // test turns it off again.
    snapshot.players.reporting = true;
    snapshot.pop_names = {{1, "Frankfurt"}, {2, "Paris"}};
    snapshot.status.links = {link(1, "up", "active"), link(2, "up")};
    return snapshot;
}

documents::PlayerDoc routed(std::optional<u16> via, std::optional<u16> entry,
                            std::optional<double> link_ms = 4.5) {
    // Every player made here carries the number 5, which a tunnel must share for its measurement
    // to count as the game ping.
    documents::PlayerDoc doc = player(5, via, entry);
    doc.legs.link = leg("ok", link_ms);
    return doc;
}

TEST(PathView, Forms) {
    struct Case {
        std::string_view name;
        std::function<void(RuntimeSnapshot&)> change;
        std::string_view path;
    };
    const Case cases[] = {
        {"the edge does not report players",
         [](RuntimeSnapshot& s) {
             // The route is complete, so only the flag cleared on the next line can make the path
             // unavailable.
             s.players.players = {routed(1, 1)};
             s.players.reporting = false;
         },
         R"({"available":false,"reason":"not_available_yet"})"},
        {"no route known",
         [](RuntimeSnapshot& s) {
             // Each player lacks one end of the route, and both ends are needed to join a group.
             s.players.players = {routed(1, std::nullopt), routed(std::nullopt, 2)};
         },
         R"({"available":false,"reason":"not_available_yet"})"},
        {"entered where linked",
         [](RuntimeSnapshot& s) {
             // The first player has no entry, so it is left out of both counts, which are 2. The
             // other two enter where they are linked, so there is a single hop; its ping is the
             // 4.5 of the first player in the group, not the 6.0 of the second.
             s.players.players = {routed(1, std::nullopt), routed(1, 1), routed(1, 1, 6.0)};
             s.players.players[1].reported_ago_s = 9;
             // The age shown is the smallest in the group, 3 rather than 9.
             s.players.players[2].reported_ago_s = 3;
             // The game ping is 0.7: the first tunnel has the right number but is stale, the
             // second is ok but belongs to number 6, and the third fits on both counts.
             s.players.tunnels = {tunnel_doc(5, leg("stale", 1.0)), tunnel_doc(6, leg("ok", 2.0)),
                                  tunnel_doc(5, leg("ok", 0.7))};
         },
         R"({"available":true,"measured_ago_s":3,"hops":[{"location_id":1,"name":"Frankfurt","state":"ok",)"
         R"("ping_ms":4.5}],"game_ping_ms":0.7,"players":2,"players_total":2})"},
        {"the larger group wins; on a tie the smaller (via, entry) pair",
         [](RuntimeSnapshot& s) {
             // Routes (2,1) and (1,3) have two players each, and (1,3) wins because 1 is less than
             // 2. (1,1) is smaller still but has only one player. The ping of 8.0 comes from the
             // first player of the winning group, and all five count towards the total.
             s.players.players = {routed(2, 1), routed(1, 3, 8.0), routed(2, 1), routed(1, 3), routed(1, 1)};
             // Location 3 is not in the name list, so its name must come from this player.
             s.players.players[1].entry_name = "Madrid";
         },
         R"({"available":true,"measured_ago_s":0,"hops":[{"location_id":1,"name":"Frankfurt","state":"ok",)"
         R"("ping_ms":8.0},{"location_id":3,"name":"Madrid","state":"unknown","ping_ms":null}],)"
         R"("game_ping_ms":null,"players":2,"players_total":5})"},
    };
    for (const Case& c : cases) {
        RuntimeSnapshot snapshot = reporting();
        c.change(snapshot);
        EXPECT_EQ(path_text(snapshot), c.path) << c.name;
        // The locations view carries the same path.
        EXPECT_EQ(locations_view_value(build_locations_view(snapshot)).at("path"), *json::parse_value(c.path))
            << c.name;
    }
}

TEST(PathView, Hops) {
    struct Case {
        std::string_view name;
        std::function<void(RuntimeSnapshot&)> change;
        std::string_view hops;
    };
    // Only the target and the age vary; each switch starts from location 2.
    const auto switched = [](u16 to, u64 ago_s) {
        return [=](RuntimeSnapshot& s) {
            s.status.last_failover = documents::FailoverView{2, to, 100, ago_s};
        };
    };
    // Inside this lambda leg is the parameter and hides the fixture function of the same name. The
    // index must fit the two players set up in the loop below.
    const auto mesh = [](std::size_t index, documents::LegDoc leg) {
        return [=](RuntimeSnapshot& s) { s.players.players[index].legs.mesh = leg; };
    };
    // The first hop takes its state from the link to location 1, the second from the mesh legs of
    // the players. A switch to location 1 marks it "backup" for up to and including 600 seconds;
    // at 601 it is "ok" again. A standby link is "backup" without any switch. A link that is not
    // up gives "down" and hides the ping, although the players still report 4.5.
    const Case cases[] = {
        {"active and settled", [](RuntimeSnapshot&) {},
         R"([{"location_id":1,"name":"Frankfurt","state":"ok","ping_ms":4.5},)"
         R"({"location_id":2,"name":"Paris","state":"unknown","ping_ms":null}])"},
        {"switched to it 600 s ago", switched(1, 600),
         R"([{"location_id":1,"name":"Frankfurt","state":"backup","ping_ms":4.5},)"
         R"({"location_id":2,"name":"Paris","state":"unknown","ping_ms":null}])"},
        {"switched to it 601 s ago", switched(1, 601),
         R"([{"location_id":1,"name":"Frankfurt","state":"ok","ping_ms":4.5},)"
         R"({"location_id":2,"name":"Paris","state":"unknown","ping_ms":null}])"},
        {"a recent switch elsewhere", switched(2, 5),
         R"([{"location_id":1,"name":"Frankfurt","state":"ok","ping_ms":4.5},)"
         R"({"location_id":2,"name":"Paris","state":"unknown","ping_ms":null}])"},
        {"up as standby", [](RuntimeSnapshot& s) { s.status.links[0].role = "standby"; },
         R"([{"location_id":1,"name":"Frankfurt","state":"backup","ping_ms":4.5},)"
         R"({"location_id":2,"name":"Paris","state":"unknown","ping_ms":null}])"},
        {"down", [](RuntimeSnapshot& s) { s.status.links[0].state = "backoff"; },
         R"([{"location_id":1,"name":"Frankfurt","state":"down","ping_ms":null},)"
         R"({"location_id":2,"name":"Paris","state":"unknown","ping_ms":null}])"},
        {"no link to it, no names",
         [](RuntimeSnapshot& s) {
             // With no link the state is unknown, yet the ping stays at 4.5 because it comes from
             // the player and not from the link.
             s.status.links.clear();
             s.pop_names.clear();
         },
         R"([{"location_id":1,"name":"location 1","state":"unknown","ping_ms":4.5},)"
         R"({"location_id":2,"name":"location 2","state":"unknown","ping_ms":null}])"},
        {"names the players report",
         [](RuntimeSnapshot& s) {
             // With the list empty, names are taken from the first player of the group; the second
             // player's differing entry name must not show.
             s.pop_names.clear();
             s.players.players[0].via_name = "FRA";
             s.players.players[0].entry_name = "PAR";
             s.players.players[1].entry_name = "not the first player's";
         },
         R"([{"location_id":1,"name":"FRA","state":"ok","ping_ms":4.5},)"
         R"({"location_id":2,"name":"PAR","state":"unknown","ping_ms":null}])"},
        {"the first measured mesh leg", mesh(1, leg("ok", 11.5)),
         R"([{"location_id":1,"name":"Frankfurt","state":"ok","ping_ms":4.5},)"
         R"({"location_id":2,"name":"Paris","state":"ok","ping_ms":11.5}])"},
        {"a stale mesh leg does not count", mesh(0, leg("stale", 9.0)),
         R"([{"location_id":1,"name":"Frankfurt","state":"ok","ping_ms":4.5},)"
         R"({"location_id":2,"name":"Paris","state":"unknown","ping_ms":null}])"},
        {"the first ok mesh leg has no value",
         [&](RuntimeSnapshot& s) {
             // The first leg that is ok settles the matter even without a value, so the 11.5 of
             // the next player is not used and the hop stays unknown.
             mesh(0, leg("ok"))(s);
             mesh(1, leg("ok", 11.5))(s);
         },
         R"([{"location_id":1,"name":"Frankfurt","state":"ok","ping_ms":4.5},)"
         R"({"location_id":2,"name":"Paris","state":"unknown","ping_ms":null}])"},
    };
    for (const Case& c : cases) {
        RuntimeSnapshot snapshot = reporting();
        // Both players share one route, so they form one group with two hops. The 7.0 must never
        // appear, since the first player gives the link ping.
        snapshot.players.players = {routed(1, 2), routed(1, 2, 7.0)};
        // Applied after the players are in place, because many cases edit a player or link by
        // index.
        c.change(snapshot);
        const json::Value path = json::parse_value(path_text(snapshot)).value();
        EXPECT_EQ(path.at("hops"), *json::parse_value(c.hops)) << c.name;
    }
}

}  // namespace
}  // namespace veskaloom::local::views
