/*
 * Pins the text that print_players_text makes from a PlayersDoc by comparing strings, so spacing,
 * line order and wording all count. Small builders make the legs, player rows and tunnels, and the
 * tests put them into a document and print it. Rows from the player builder belong to tunnel 7, so
 * they show up only when the document has a tunnel with that id. The tests go from the server
 * header, through the ping wording and the grouping by path, to the notes at the end.
 */
#include "agent/quality/players_text.hpp"

#include <gtest/gtest.h>

namespace veskaloom::quality {
namespace {

using documents::LegDoc;
using documents::PlayerDoc;
using documents::PlayersDoc;
using documents::TunnelDoc;

// A left-out rtt_ms or age_s stays empty in the document, which the printer treats differently
// from a number: an "ok" leg with no round trip reads as unknown.
LegDoc leg(std::string state, std::optional<double> rtt_ms = std::nullopt,
           std::optional<u64> age_s = std::nullopt) {
    LegDoc doc;
    doc.state = std::move(state);
    doc.rtt_ms = rtt_ms;
    doc.age_s = age_s;
    return doc;
}

// The printer picks its words from the reason: "probe_failed" gives "not answering", while
// "not_measured_yet" gives a plain "unknown" in the server header.
LegDoc unknown(std::string reason) {
    LegDoc doc = leg("unknown");
    doc.reason = std::move(reason);
    return doc;
}

// The method decides whether the printed ping reads "live" or "at join" with its age, so tests of
// that wording start from here.
LegDoc measured(double rtt_ms, std::string method, u64 age_s) {
    LegDoc doc = leg("ok", rtt_ms, age_s);
    doc.method = std::move(method);
    return doc;
}

// The link leg is fixed at 12.3 ms, which is why that number recurs in the expected path lines. A
// test that needs another link, mesh leg or tunnel overwrites the field afterwards.
PlayerDoc player(std::string address, std::optional<u16> entry, std::optional<u16> via, LegDoc ping,
                 std::optional<double> estimate = std::nullopt, bool local_counted = true) {
    PlayerDoc row;
    row.tunnel_id = 7;
    row.player = std::move(address);
    row.entry_pop = entry;
    row.via_pop = via;
    row.legs.player = std::move(ping);
    row.legs.link = leg("ok", 12.3);
    row.estimate_ms = estimate;
    // An exclusion has a meaning only beside an estimate, so local_counted has no effect when
    // estimate is empty.
    if (estimate && !local_counted) row.estimate_excludes = {"local"};
    return row;
}

TunnelDoc tunnel(u64 id, std::string label, std::string profile, LegDoc local) {
    // Filled by position: label and profile are both strings, so swapping them would still
    // compile.
    return {id, std::move(label), std::move(profile), std::move(local)};
}

// With no players, each tunnel prints its header and the "nobody's playing" line. An empty label
// falls back to "server 9", and the game's name appears in brackets only for a profile that is
// known.
TEST(PlayersText, HeadersAndTheLocalLeg) {
    struct Case {
        std::string_view name;
        std::vector<TunnelDoc> tunnels;
        std::string_view text;
    };
    const Case cases[] = {
        {"no servers", {}, "No servers yet.\n"},
        {"a known game, measured",
         {tunnel(7, "Survival", "minecraft-java", leg("ok", 0.4))},
         "Survival (Minecraft: Java Edition)   your computer to the game: 0.4 ms\n  nobody's playing right "
         "now\n"},
        {"no label, unknown profile, not answering",
         {tunnel(9, "", "no-such-game", unknown("probe_failed"))},
         "server 9   your computer to the game: not answering\n  nobody's playing right now\n"},
        {"stale",
         {tunnel(9, "x", "", leg("stale", 2.0, 95))},
         "x   your computer to the game: 2 ms (last measured 95 s ago)\n  nobody's playing right now\n"},
        {"stale without an age",
         {tunnel(9, "x", "", leg("stale", 2.5))},
         "x   your computer to the game: 2.5 ms (last measured 0 s ago)\n  nobody's playing right now\n"},
        {"not measurable",
         {tunnel(9, "x", "", unknown("not_measurable"))},
         "x   your computer to the game: can't check this game\n  nobody's playing right now\n"},
        {"not measured yet",
         {tunnel(9, "x", "", unknown("not_measured_yet"))},
         "x   your computer to the game: unknown\n  nobody's playing right now\n"},
    };
    for (const Case& c : cases) {
        PlayersDoc doc;
        doc.tunnels = c.tunnels;
        // The reporting flag is left at its default here, and still no note about missing pings is
        // expected, because no case has a player.
        EXPECT_EQ(print_players_text(doc), c.text) << c.name;
    }
}

// Ages are cut down to whole units: 125 s prints as 2 min, 59 s stays in seconds and 7200 s
// becomes 2 h. The bare method "join" counts as live, unlike "tcp_join" and "stun_join".
TEST(PlayersText, PingTexts) {
    LegDoc stale = leg("stale", 40.0, 7200);
    const std::pair<LegDoc, std::string_view> cases[] = {
        {measured(35, "tcp_join", 125), "ping 35 ms (at join, 2 min ago)"},
        {measured(35, "stun_join", 59), "ping 35 ms (at join, 59 s ago)"},
        {measured(35, "tcp_live", 1), "ping 35 ms (live)"},
        {measured(35, "join", 1), "ping 35 ms (live)"},
        {leg("ok", 35.5), "ping 35.5 ms (live)"},
        {stale, "ping 40 ms (last measured 2 h ago)"},
        {unknown("not_measurable"), "ping unknown (can't measure this game)"},
        {unknown("not_measured_yet"), "ping unknown (measuring)"},
        {leg("ok"), "ping unknown (measuring)"},
    };
    for (const auto& [ping, text] : cases) {
        PlayersDoc doc;
        // Without this the closing note about pings not being sent would follow the row and break
        // the exact match.
        doc.reporting = true;
        doc.tunnels = {tunnel(7, "S", "", leg("ok", 1))};
        doc.players = {player("198.51.100.20:50000", 3, 3, ping)};
        EXPECT_EQ(print_players_text(doc),
                  "S   your computer to the game: 1 ms\n"
                  "  via location 3 \u2192 your computer 12.3 ms\n"
                  "    198.51.100.20:50000   " +
                      std::string(text) + "\n")
            << text;
    }
}

TEST(PlayersText, PlayersGroupedByPathWithEstimates) {
    PlayersDoc doc;
    doc.reporting = true;
    doc.tunnels = {tunnel(7, "Survival", "", leg("ok", 0.4)),
                   tunnel(8, "Empty", "", unknown("not_measured_yet"))};
    // Entry 4 and via 3 differ, so the path line names both places and, as the mesh leg is
    // measured, the time between them. The names replace the location numbers, and 47.3 prints as
    // "about 47".
    PlayerDoc between = player("198.51.100.21:50000", 4, 3, measured(35, "tcp_live", 1), 47.3, false);
    between.entry_name = "Paris";
    between.via_name = "Frankfurt";
    between.legs.mesh = leg("ok", 8.25);
    // No names and no mesh leg: the path falls back to location numbers and leaves out the
    // bracketed time.
    PlayerDoc between_unmeasured = player("198.51.100.22:50000", 5, 3, unknown("not_measured_yet"));
    PlayerDoc unreported = player("10.0.0.1:1", std::nullopt, 3, unknown("not_measurable"));
    unreported.legs.link = unknown("link_down");
    // The trailing x makes this address 22 characters, one more than the widest real IPv4 address
    // with a port. It must print whole with one space after it, while shorter addresses are padded
    // to 21.
    PlayerDoc nowhere =
        player("255.255.255.255:65535x", std::nullopt, std::nullopt, unknown("not_measured_yet"));
    PlayerDoc direct = player("198.51.100.23:50000", 3, 3, measured(35, "tcp_join", 125), 49.5);
    // Tunnel 99 is not in the document, so this row must not appear anywhere in the text.
    PlayerDoc other_tunnel = player("198.51.100.24:50000", 3, 3, measured(1, "tcp_live", 1));
    other_tunnel.tunnel_id = 99;
    // Deliberately not in printed order: the expected groups start with the unreported entries and
    // go on with entries 3, 4 and 5.
    doc.players = {between, direct, unreported, between_unmeasured, nowhere, other_tunnel};
    EXPECT_EQ(
        print_players_text(doc),
        "Survival   your computer to the game: 0.4 ms\n"
        "  arriving on ? (where they joined is not reported) \u2192 your computer 12.3 ms\n"
        "    255.255.255.255:65535x ping unknown (measuring)\n"
        "  arriving on location 3 (where they joined is not reported) \u2192 your computer unknown\n"
        "    10.0.0.1:1            ping unknown (can't measure this game)\n"
        "  via location 3 \u2192 your computer 12.3 ms\n"
        "    198.51.100.23:50000   ping 35 ms (at join, 2 min ago)   about 50 ms end to end\n"
        "  via Paris \u2192 Frankfurt (between locations 8.25 ms) \u2192 your computer 12.3 ms\n"
        "    198.51.100.21:50000   ping 35 ms (live)   about 47 ms, not counting your computer to the game\n"
        "  via location 5 \u2192 location 3 \u2192 your computer 12.3 ms\n"
        "    198.51.100.22:50000   ping unknown (measuring)\n"
        "Empty   your computer to the game: unknown\n"
        "  nobody's playing right now\n");
}

TEST(PlayersText, ClosingNotes) {
    PlayersDoc doc;
    doc.tunnels = {tunnel(7, "S", "", leg("ok", 1))};
    doc.players.assign(1024, player("198.51.100.20:50000", 3, 3, unknown("not_measured_yet")));
    doc.players_truncated = true;
    const std::string text = print_players_text(doc);
    EXPECT_TRUE(
        text.ends_with("Showing 1024 players; some are not listed.\n"
                       "Our locations aren't sending each player's ping yet.\n"));
    // The same document with reporting on loses only the last note; the truncation note now ends
    // the text.
    doc.reporting = true;
    EXPECT_TRUE(
        print_players_text(doc).ends_with("    198.51.100.20:50000   ping unknown (measuring)\n"
                                          "Showing 1024 players; some are not listed.\n"));
    // Reporting is off again, yet the note about pings stays away, since there is no player it
    // could concern.
    doc.players.clear();
    doc.players_truncated = false;
    doc.reporting = false;
    EXPECT_EQ(print_players_text(doc), "S   your computer to the game: 1 ms\n  nobody's playing right now\n");
}

}  // namespace
}  // namespace veskaloom::quality
