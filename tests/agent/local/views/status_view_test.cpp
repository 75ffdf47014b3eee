/*
 * Checks the status view that sums up the agent for its local app: one state code, setup, counts,
 * feature flags and the optional boost object. Tests take the serving() snapshot, or a default
 * one, change what a case needs and pass it with settings() to build_status_view(). The golden
 * test compares both renderings, the serialized text and the value tree; the table tests read
 * single members of the tree. Expected objects are mostly compared as parsed values, so the order
 * in which a case writes their keys does not matter.
 */
#include "agent/local/views/status_view.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "agent/local/views/view_fixtures.hpp"

namespace veskaloom::local::views {
namespace {

using test::json_of;
using test::link;
using test::member;
using test::player;
using test::tunnel;

// The values are matched by position: computer name, key fingerprint, config file, dashboard
// address and app port. Swapping two of the strings would still compile and would show up only in
// the golden texts.
StatusViewSettings settings() {
    return {"host-pc", "ab12-cd34-ef56-0789", "/etc/veskaloom/agent.toml", "https://example.com/dash", 47800};
}

// Claimed and serving, two servers (one of them with a TCP and a UDP row), a link with jitter
// and one reported player on a known route.
RuntimeSnapshot serving() {
    RuntimeSnapshot snapshot;
    snapshot.claimed = true;
    documents::Status& status = snapshot.status;
    status.agent_version = "0.1.0";
    status.state = "serving";
    // The quotes check that the account name is escaped in the JSON output.
    status.account = "Team \"Blue\"";
    status.uptime_s = 3600;
    // Differs from the single player listed below, which shows that players_online is taken from
    // the status and not counted from the list.
    status.players = 3;
    // Three rows but two distinct ids, 7 and 9, so servers is expected to be 2.
    status.tunnels = {tunnel(7, "tcp"), tunnel(7, "udp"), tunnel(9, "tcp")};
    status.links = {link(1, "up", "active")};
    status.links[0].jitter_ms = 1.5;
    snapshot.players.reporting = true;
    snapshot.players.players = {player(7, 1, 2)};
    return snapshot;
}

// Starts from an empty string on each call, so the result holds exactly one document.
std::string text_of(const StatusView& view) {
    std::string text;
    serialize_status_view(view, text);
    return text;
}

TEST(StatusView, GoldenTextAndTree) {
    // The way and error members are left unset and must appear as null rather than be left out.
    BoostView boost;
    boost.state = "on";
    boost.location = "Frankfurt";
    boost.saved_ms = 14;
    boost.places = {{"Frankfurt", 9}};
    const StatusView view = build_status_view(serving(), settings(), boost);
    EXPECT_EQ(
        text_of(view),
        R"({"api_version":1,"state":"online","agent_state":"serving",)"
        R"("setup":{"done":true,"account":"Team \"Blue\""},"this_pc":{"name":"host-pc",)"
        R"("fingerprint":"ab12-cd34-ef56-0789","version":"0.1.0","config_file":"/etc/veskaloom/agent.toml",)"
        R"("app_port":47800},"players_online":3,"servers":2,"uptime_s":3600,)"
        R"("features":{"per_player_ping":true,"path_view":true,"jitter":true},)"
        R"("dashboard_url":"https://example.com/dash","boost":{"on":true,"state":"on","error":null,)"
        R"("location":"Frankfurt","saved_ms":14,"way":null,"places":[{"name":"Frankfurt","ping_ms":9}]}})");
    // The bug report's tree holds the same members, every object's keys in byte order.
    EXPECT_EQ(
        json::to_text(status_view_value(view)),
        R"({"agent_state":"serving","api_version":1,"boost":{"error":null,"location":"Frankfurt","on":true,)"
        R"("places":[{"name":"Frankfurt","ping_ms":9}],"saved_ms":14,"state":"on","way":null},)"
        R"("dashboard_url":"https://example.com/dash","features":{"jitter":true,"path_view":true,)"
        R"("per_player_ping":true},"players_online":3,"servers":2,"setup":{"account":"Team \"Blue\"",)"
        R"("done":true},"state":"online","this_pc":{"app_port":47800,"config_file":)"
        R"("/etc/veskaloom/agent.toml","fingerprint":"ab12-cd34-ef56-0789","name":"host-pc",)"
        R"("version":"0.1.0"},"uptime_s":3600})");
}

TEST(StatusView, NothingYet) {
    StatusViewSettings bare = settings();
    // Without an address the member remains in the output as null.
    bare.dashboard_url.reset();
    // A default snapshot is not claimed, so the code is not_set_up, while agent_state passes on
    // the empty state text unchanged. The settings are shown even before setup.
    EXPECT_EQ(
        text_of(build_status_view(RuntimeSnapshot{}, bare, std::nullopt)),
        R"({"api_version":1,"state":"not_set_up","agent_state":"","setup":{"done":false,"account":null},)"
        R"("this_pc":{"name":"host-pc","fingerprint":"ab12-cd34-ef56-0789","version":"",)"
        R"("config_file":"/etc/veskaloom/agent.toml","app_port":47800},"players_online":0,"servers":0,)"
        R"("uptime_s":0,"features":{"per_player_ping":false,"path_view":false,"jitter":false},)"
        R"("dashboard_url":null,"boost":null})");
}

TEST(StatusView, StateCodeTakesTheFirstRuleThatHolds) {
    struct Case {
        std::string_view name;
        bool claimed;
        bool no_pops;
        std::string state;
        std::string_view code;
        std::string_view setup;
    };
    // The rules are tried in order: not claimed, then no locations, then the agent's state text.
    // The first case breaks the first two at once and must give not_set_up, with the account
    // hidden although the status holds one. A state text that matches no rule gives connecting, as
    // "Serving" does with its capital letter.
    const Case cases[] = {
        {"not claimed hides the account", false, true, "serving", "not_set_up",
         R"({"done":false,"account":null})"},
        {"an empty PoP list while serving", true, true, "serving", "no_locations",
         R"({"done":true,"account":"Team \"Blue\""})"},
        {"serving", true, false, "serving", "online", R"({"done":true,"account":"Team \"Blue\""})"},
        {"isolated", true, false, "isolated", "offline", R"({"done":true,"account":"Team \"Blue\""})"},
        {"the PoP does not know the key", true, false, "unclaimed", "waiting_for_network",
         R"({"done":true,"account":"Team \"Blue\""})"},
        {"suspended", true, false, "suspended", "paused", R"({"done":true,"account":"Team \"Blue\""})"},
        {"update required", true, false, "update_required", "update_needed",
         R"({"done":true,"account":"Team \"Blue\""})"},
        {"selecting", true, false, "selecting", "connecting", R"({"done":true,"account":"Team \"Blue\""})"},
        {"connecting", true, false, "connecting", "connecting", R"({"done":true,"account":"Team \"Blue\""})"},
        {"compared exactly", true, false, "Serving", "connecting",
         R"({"done":true,"account":"Team \"Blue\""})"},
    };
    for (const Case& c : cases) {
        RuntimeSnapshot snapshot = serving();
        snapshot.claimed = c.claimed;
        snapshot.status.no_pops = c.no_pops;
        snapshot.status.state = c.state;
        // The code is checked both from the function itself and in the finished view, so the two
        // cannot drift apart.
        EXPECT_EQ(agent_state_code(snapshot), c.code) << c.name;
        const json::Value view = status_view_value(build_status_view(snapshot, settings(), std::nullopt));
        EXPECT_EQ(member(view, "state"), "\"" + std::string(c.code) + "\"") << c.name;
        // The raw state stays visible next to the code, which maps several states to one:
        // selecting and connecting both give connecting.
        EXPECT_EQ(member(view, "agent_state"), "\"" + c.state + "\"") << c.name;
        EXPECT_EQ(view.at("setup"), json_of(c.setup)) << c.name;
    }
}

TEST(StatusView, ServersAndFeatures) {
    struct Case {
        std::string_view name;
        std::function<void(RuntimeSnapshot&)> change;
        u64 servers;
        std::string_view features;
    };
    // Jitter needs one link that is up and has a value, per_player_ping needs reporting, and
    // path_view needs reporting and a player whose route is known. The number of tunnels affects
    // none of them.
    const Case cases[] = {
        {"as it is", [](RuntimeSnapshot&) {}, 2,
         R"({"per_player_ping":true,"path_view":true,"jitter":true})"},
        {"no tunnels", [](RuntimeSnapshot& s) { s.status.tunnels.clear(); }, 0,
         R"({"per_player_ping":true,"path_view":true,"jitter":true})"},
        {"an up link without jitter",
         [](RuntimeSnapshot& s) {
             s.status.links[0].jitter_ms.reset();
             // The second link has a jitter value but is in backoff, so it must not count; the
             // first is up but has just lost its value. Together they leave the feature off.
             s.status.links.push_back(link(2, "backoff"));
             s.status.links[1].jitter_ms = 3.0;
         },
         2, R"({"per_player_ping":true,"path_view":true,"jitter":false})"},
        {"jitter on a second up link",
         [](RuntimeSnapshot& s) { s.status.links.insert(s.status.links.begin(), link(2, "up")); }, 2,
         R"({"per_player_ping":true,"path_view":true,"jitter":true})"},
        {"not reporting", [](RuntimeSnapshot& s) { s.players.reporting = false; }, 2,
         R"({"per_player_ping":false,"path_view":false,"jitter":true})"},
        {"reporting, route unknown", [](RuntimeSnapshot& s) { s.players.players[0].entry_pop.reset(); }, 2,
         R"({"per_player_ping":true,"path_view":false,"jitter":true})"},
    };
    for (const Case& c : cases) {
        RuntimeSnapshot snapshot = serving();
        c.change(snapshot);
        const json::Value view = status_view_value(build_status_view(snapshot, settings(), std::nullopt));
        EXPECT_EQ(view.at("servers"), c.servers) << c.name;
        EXPECT_EQ(view.at("features"), json_of(c.features)) << c.name;
    }
}

TEST(StatusView, BoostIsAnObjectExactlyWithBoostRouting) {
    BoostView starting;
    // The on member is true while boost is still starting, so it does not mean that the state is
    // "on". The unset members come out as null and places as an empty array.
    starting.state = "starting";
    EXPECT_EQ(
        member(status_view_value(build_status_view(serving(), settings(), starting)), "boost"),
        R"({"error":null,"location":null,"on":true,"places":[],"saved_ms":null,"state":"starting","way":null})");
    // Without a BoostView the member is null, which lets a reader tell boost not in use from boost
    // that is starting.
    EXPECT_EQ(member(status_view_value(build_status_view(serving(), settings(), std::nullopt)), "boost"),
              "null");
}

}  // namespace
}  // namespace veskaloom::local::views
