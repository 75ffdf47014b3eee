/*
 * Pins the exact JSON text of the players document and what its reader accepts or refuses.
 * full_doc() fills a document by hand, with optional members set in some places and left out in
 * others; serialize_players_doc turns it into text and read_players_doc turns that text back for
 * comparison. The reader tests start from the same text and edit it by searching for a substring,
 * so a change to full_doc() or to the member order can take away the strings they look for. The
 * report counters are checked on their own, as a generic JSON object.
 */
#include "agent/documents/players_doc.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace veskaloom::documents {
namespace {

// Sets the state alone, so the other members stay absent and are skipped in the text: leg("none")
// is written as {"state":"none"}.
LegDoc leg(std::string state) {
    LegDoc doc;
    doc.state = std::move(state);
    return doc;
}

LegDoc unknown(std::string reason) {
    LegDoc doc = leg("unknown");
    doc.reason = std::move(reason);
    return doc;
}

// A document that shows each writing rule once.
PlayersDoc full_doc() {
    PlayersDoc doc;
    doc.as_of_ms = 1700000000123;
    doc.reporting = true;
    // Absent values show up in two ways: the second link's missing pop is written as null, while
    // its missing rtt_ms and jitter_ms are left out. Its loss_pct of 0 is a present value and is
    // written as 0.0.
    doc.links = {{3, "Frankfurt", "active", "up", 12.3, 0.5, 1.2},
                 {std::nullopt, "", "standby", "idle", {}, {}, 0}};
    doc.last_failover = FailoverDoc{std::nullopt, 3, 250, 2};
    LegDoc local = leg("ok");
    local.rtt_ms = 2.0;
    local.age_s = 5;
    doc.tunnels = {{7, "Survival", "minecraft-java", local}};

    PlayerDoc player;
    player.id = "00ff00ff00ff00ff";
    player.tunnel_id = 7;
    player.player = "198.51.100.20:50000";
    player.public_address = "203.0.113.5:25565";
    player.proto = "tcp";
    // The members from entry_pop to reported_ago_s are set on this player only. The other player's
    // text goes straight from proto to relayed, which shows that they are skipped and not written
    // as null.
    player.entry_pop = 3;
    player.entry_name = "Frankfurt";
    player.via_pop = 3;
    player.via_name = "Frankfurt";
    player.connected_s = 120;
    player.reported_ago_s = 1;
    player.legs.player = leg("ok");
    player.legs.player.method = "tcp_live";
    player.legs.player.rtt_ms = 35.0;
    player.legs.player.jitter_ms = 1.5;
    player.legs.player.resent_pct = 0.4;
    player.legs.player.age_s = 3;
    player.legs.mesh = leg("none");
    player.legs.link = leg("ok");
    player.legs.link.rtt_ms = 12.3;
    // A measured zero must stay apart from an absent value: it is written as 0.0, whereas the
    // leg's unset jitter_ms is skipped.
    player.legs.link.loss_pct = 0.0;
    player.legs.local = local;
    // Matches the round trips set above: 35.0 for the player leg, 12.3 for the link and 2.0 for
    // the local leg make 49.3, and the mesh leg has none to add.
    player.estimate_ms = 49.3;
    // The gap in the middle keeps its place as null, so the later samples do not shift:
    // [35.1,null,34.0].
    player.history.player_rtt_ms = {35.1, std::nullopt, 34.0};

    PlayerDoc unreported;
    unreported.id = "0123456789abcdef";
    unreported.tunnel_id = 7;
    unreported.player = "198.51.100.21:50001";
    unreported.public_address = "203.0.113.5:25565";
    unreported.proto = "udp";
    // Positional, in the order player, mesh, link, local. The differing reasons would reveal two
    // legs swapped in the text.
    unreported.legs = {unknown("not_measurable"), unknown("not_measured_yet"), unknown("link_down"),
                       unknown("not_measured_yet")};
    // JSON has no NaN, so the estimate is written as null. Unlike the skipped optionals, the key
    // itself stays.
    unreported.estimate_ms = std::nan("");
    unreported.estimate_excludes = {"local"};
    doc.players = {player, unreported};
    doc.players_truncated = true;
    return doc;
}

TEST(PlayersDocJson, WritesMembersInOrderSkippingAbsentOnes) {
    struct Case {
        std::string_view name;
        PlayersDoc doc;
        std::string_view text;
    };
    // Adjacent raw strings join without line breaks, and the comparison is exact, so member order,
    // spacing and number format such as 2.0 all count.
    const Case cases[] = {
        {"nobody", PlayersDoc{},
         R"({"format":1,"as_of_ms":0,"control_plane_needed":false,"reporting":false,"links":[],"tunnels":[],)"
         R"("players":[],"players_truncated":false})"},
        {"every rule", full_doc(),
         R"({"format":1,"as_of_ms":1700000000123,"control_plane_needed":false,"reporting":true,)"
         R"("links":[{"pop":3,"name":"Frankfurt","role":"active","state":"up","rtt_ms":12.3,"jitter_ms":0.5,)"
         R"("loss_pct":1.2},{"pop":null,"name":"","role":"standby","state":"idle","loss_pct":0.0}],)"
         R"("last_failover":{"from_pop":null,"to_pop":3,"gap_ms":250,"ago_s":2},)"
         R"("tunnels":[{"tunnel_id":7,"label":"Survival","profile":"minecraft-java",)"
         R"("local":{"state":"ok","rtt_ms":2.0,"age_s":5}}],)"
         R"("players":[{"id":"00ff00ff00ff00ff","tunnel_id":7,"player":"198.51.100.20:50000",)"
         R"("public":"203.0.113.5:25565","proto":"tcp","entry_pop":3,"entry_name":"Frankfurt","via_pop":3,)"
         R"("via_name":"Frankfurt","connected_s":120,"reported_ago_s":1,"relayed":false,"legs":{)"
         R"("player":{"state":"ok","method":"tcp_live","rtt_ms":35.0,"jitter_ms":1.5,"resent_pct":0.4,"age_s":3},)"
         R"("mesh":{"state":"none"},"link":{"state":"ok","rtt_ms":12.3,"loss_pct":0.0},)"
         R"("local":{"state":"ok","rtt_ms":2.0,"age_s":5}},"estimate_ms":49.3,"estimate_excludes":[],)"
         R"("estimate_at_join":false,"history":{"step_s":10,"player_rtt_ms":[35.1,null,34.0]}},)"
         R"({"id":"0123456789abcdef","tunnel_id":7,"player":"198.51.100.21:50001","public":"203.0.113.5:25565",)"
         R"("proto":"udp","relayed":false,"legs":{"player":{"state":"unknown","reason":"not_measurable"},)"
         R"("mesh":{"state":"unknown","reason":"not_measured_yet"},"link":{"state":"unknown","reason":"link_down"},)"
         R"("local":{"state":"unknown","reason":"not_measured_yet"}},"estimate_ms":null,)"
         R"("estimate_excludes":["local"],"estimate_at_join":false,"history":{"step_s":10,"player_rtt_ms":[]}}],)"
         R"("players_truncated":true})"},
    };
    for (const Case& c : cases) {
        std::string text;
        serialize_players_doc(c.doc, text);
        EXPECT_EQ(text, c.text) << c.name;
        auto back = read_players_doc(text);
        ASSERT_TRUE(back) << c.name << ": " << back.error().to_string();
        // The not-finite estimate comes back absent; everything else as it was.
        PlayersDoc expected = c.doc;
        // Only the full document has a second player, hence the size check. Without the reset the
        // NaN in the expected copy could not equal the absent value read back.
        if (expected.players.size() > 1) expected.players[1].estimate_ms.reset();
        EXPECT_EQ(*back, expected) << c.name;
    }
}

TEST(PlayersDocReader, TakesUnknownMembersNullsAndNewerFormats) {
    std::string text;
    serialize_players_doc(full_doc(), text);
    // Works on a copy and inserts after the first match. The anchor must occur in the text: npos
    // plus its length would wrap round to a small index and put the insert in the wrong place.
    auto insert_after = [&](std::string_view anchor, std::string_view extra) {
        std::string changed = text;
        changed.insert(changed.find(anchor) + anchor.size(), extra);
        return changed;
    };
    // Unknown members go first into the document, a legs object, a history object and a link. The
    // trailing comma in each insert keeps the JSON valid, because a known member follows.
    const std::string cases[] = {
        insert_after("{", R"("new":{"x":[1,{"y":null}]},)"),
        insert_after(R"("legs":{)", R"("fifth":{"state":"ok"},)"),
        insert_after(R"("history":{)", R"("more":true,)"),
        insert_after(R"("links":[{)", R"("future":1,)"),
    };
    for (const std::string& changed : cases)
        EXPECT_EQ(*read_players_doc(changed), *read_players_doc(text)) << changed;

    // A higher format number is kept as read and not refused. The link has no pop at all,
    // last_failover is an explicit null, and loss_pct is the integer 1, which must be read as 1.0.
    const PlayersDoc newer =
        *read_players_doc(R"({"format":2,"as_of_ms":0,"control_plane_needed":true,"reporting":false,)"
                          R"("links":[{"name":"","role":"x","state":"y","loss_pct":1}],"last_failover":null,)"
                          R"("tunnels":[],"players":[],"players_truncated":false})");
    EXPECT_EQ(newer.format, 2u);
    EXPECT_EQ(newer.last_failover, std::nullopt);
    ASSERT_EQ(newer.links.size(), 1u);
    EXPECT_EQ(newer.links[0].pop, std::nullopt);
    EXPECT_EQ(newer.links[0].loss_pct, 1.0);
}

TEST(PlayersDocReader, RefusesRepeatedAndMissingMembers) {
    std::string text;
    serialize_players_doc(full_doc(), text);
    // Replaces the first match only. If `from` is not in the text, replace() throws
    // std::out_of_range, so a stale pattern cannot pass unnoticed.
    auto replaced = [&](std::string_view from, std::string_view to) {
        std::string changed = text;
        changed.replace(changed.find(from), from.size(), to);
        return changed;
    };
    // The longer patterns pick out one place: "label" after tunnel_id selects the tunnel, not a
    // player. In the last_failover cases the added "x":{ takes over the old object's members as an
    // unknown member, so the JSON stays well formed and only the new value is at fault.
    const std::pair<std::string, std::string_view> cases[] = {
        {replaced(R"("reporting":true,)", R"("reporting":true,"reporting":false,)"),
         "duplicate field `reporting`"},
        {replaced(R"("mesh":{"state":"none"},)", ""), "missing field `mesh`"},
        {replaced(R"("estimate_excludes":[],)", ""), "missing field `estimate_excludes`"},
        {replaced(R"("tunnel_id":7,"label")", R"("tunnel_id":-7,"label")"),
         "invalid value: integer `-7`, expected u64"},
        {replaced(R"("entry_pop":3,)", R"("entry_pop":70000,)"),
         "invalid value: integer `70000`, expected u16"},
        {replaced(R"("age_s":3})", R"("age_s":3.5})"), "invalid type: floating point `3.5`, expected u64"},
        {replaced(R"("last_failover":{)", R"("last_failover":[1,2],"x":{)"),
         "invalid length 2, expected struct FailoverDoc with 4 elements"},
        {replaced(R"("last_failover":{)", R"("last_failover":"soon","x":{)"),
         "invalid type: string \"soon\", expected struct FailoverDoc"},
        {text + "x", "trailing characters"},
        {"{}", "missing field `format`"},
    };
    for (const auto& [changed, error] : cases) {
        auto doc = read_players_doc(changed);
        ASSERT_FALSE(doc) << changed;
        EXPECT_TRUE(doc.error().to_string().starts_with(error)) << doc.error().to_string();
    }
}

TEST(ReportCounters, AreAGenericObjectWithSortedKeys) {
    // The arguments are reports, samples, unknown_flow, wrong_via and full in that order, so the
    // last one, 5, comes out first once the keys are sorted.
    EXPECT_EQ(json::to_text(serialize_report_counters({1, 2, 3, 4, 5})),
              R"({"full":5,"reports":1,"samples":2,"unknown_flow":3,"wrong_via":4})");
}

}  // namespace
}  // namespace veskaloom::documents
