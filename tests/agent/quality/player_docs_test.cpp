/*
 * Pins the documents that describe players, tunnels and links, as built from reports, local
 * samples, the flow table and the link entries. Most tests fill the fixture with flows, feed
 * reports into the tracker and then build the documents at a chosen millisecond, so ages and time
 * limits are exact. A flow has to be in the table before its report arrives and still be there
 * when the documents are built, or it gets no row. Durations go in as microseconds and come out as
 * milliseconds with one decimal, which the expected numbers depend on.
 */
#include "agent/quality/player_docs.hpp"

#include <gtest/gtest.h>

#include "quality_fixtures.hpp"

namespace veskaloom::quality {
namespace {

using documents::LegDoc;
using documents::PlayerDoc;
using documents::PlayersDoc;
using namespace test;

LegDoc ok_leg(double rtt_ms) {
    LegDoc leg;
    leg.state = "ok";
    leg.rtt_ms = rtt_ms;
    return leg;
}

// An active link with no jitter value and no loss; the tests change single fields from there.
LinkEntry up_link(u16 pop, u32 rtt_us) { return {"Frankfurt", "up", rtt_us, std::nullopt, pop, 0, true}; }

// A tracker, the flow table and the runtime's inputs around them; documents are built at `now`.
class PlayerRows : public ::testing::Test {
public:
    // The fixed seed makes the run's random key, and with it the player ids, repeatable.
    PlayerRows() {
        SeededRandom random(5);
        tracker = new_quality_tracker(random);
        links = {up_link(k_pop, 12345)};
    }

    void add_flow(const FlowKey& key, u64 tunnel = 7, u64 first_seen = 0, u16 pop = k_pop) {
        table.insert(key, tunnel, pop, first_seen);
    }
    // Uses a new report number on each call, so successive calls count as separate reports. The
    // flow must have been added first, since the part is matched against the table.
    void report(u64 at, const proto::PlayerSample& sample, bool incomplete = false) {
        add_report_part(tracker, at, k_pop, part_of({sample}, next_report++, 0, 1, incomplete), table);
    }
    // A join-time sample of player 1: 35000 µs, entering at the via PoP.
    proto::PlayerSample joined() const {
        proto::PlayerSample sample = sample_of(flow(1));
        sample.kind = k_method_tcp_join;
        sample.value_20_us = 35000;
        return sample;
    }
    // Only `now` drives ages and limits; the wall-clock value is a constant that is merely passed
    // on to the document.
    PlayersDoc build(u64 now) {
        PlayerDocInputs inputs;
        inputs.now = now;
        inputs.unix_ms = 1700000000000;
        inputs.links = links;
        inputs.tunnels = tunnels;
        inputs.pop_names = pop_names;
        return build_player_docs(tracker, table, inputs);
    }

    QualityTracker tracker;
    datapath::FlowTable table = flow_table();
    std::vector<LinkEntry> links;
    std::vector<views::TunnelView> tunnels;
    std::map<u16, std::string> pop_names{{k_pop, "Frankfurt"}};
    u32 next_report = 1;
};

// An estimate needs the player, mesh and link legs; if one of these is unknown there is none, and
// nothing is listed as excluded. A missing or stale local leg only leaves its share out and is
// named in the excludes. The sum is taken over the rounded legs: 35.0 + 8.0 + 12.3 gives 55.3,
// whereas 35000 + 8040 + 12345 = 55385 µs would round to 55.4.
TEST_F(PlayerRows, TheEstimateAddsTheLegsThatAreKnown) {
    struct Case {
        std::string_view name;
        std::function<void(PlayerRows&, proto::PlayerSample&)> arrange;
        std::optional<double> estimate;
        std::vector<std::string> excludes;
        std::string local_state;
    };
    const Case cases[] = {
        {"no local sample", [](PlayerRows&, proto::PlayerSample&) {}, 47.3, {"local"}, "unknown"},
        {"fresh local sample",
         [](PlayerRows& t, proto::PlayerSample&) {
             // Taken at 95000 and therefore 5 s old at the build: 35.0 + 12.3 + 2.0 = 49.3.
             put_player_quality(t.tracker, 7, {LocalState::measured, 2000, 95000});
         },
         49.3,
         {},
         "ok"},
        {"stale local sample",
         [](PlayerRows& t, proto::PlayerSample&) {
             // The age is 90001 ms, which is already stale, so the 2.0 ms drop out and 47.3
             // remains.
             put_player_quality(t.tracker, 7, {LocalState::measured, 2000, 100000 - 90001});
         },
         47.3,
         {"local"},
         "stale"},
        {"stale player leg",
         [](PlayerRows&, proto::PlayerSample& s) { s.value_18 = k_flag_stale; },
         std::nullopt,
         {},
         "unknown"},
        {"mesh leg not measured",
         [](PlayerRows&, proto::PlayerSample& s) { s.entry_pop = k_other_pop; },
         std::nullopt,
         {},
         "unknown"},
        {"mesh leg measured",
         [](PlayerRows&, proto::PlayerSample& s) {
             // Entry and via PoP now differ, so there is a mesh leg between them. It counts only
             // with the measured flag set; the case before this one lacks it.
             s.entry_pop = k_other_pop;
             s.value_18 = k_flag_mesh_measured;
             s.value_36 = 8040;
         },
         55.3,
         {"local"},
         "unknown"},
        {"link not up",
         [](PlayerRows& t, proto::PlayerSample&) { t.links[0].state = "backoff"; },
         std::nullopt,
         {},
         "unknown"},
    };
    for (const Case& c : cases) {
        PlayerRows& rows = *this;  // the arrangements reach the fixture through it
        // The cases share one fixture, so the local samples, links and flows that an earlier case
        // arranged are put back first. The player's own record is replaced by the new report for
        // the same flow.
        rows.tracker.local_samples.clear();
        rows.links = {up_link(k_pop, 12345)};
        rows.table = flow_table();
        rows.add_flow(flow(1));
        proto::PlayerSample sample = joined();
        c.arrange(rows, sample);
        rows.report(100000, sample);
        const PlayersDoc doc = rows.build(100000);
        ASSERT_EQ(doc.players.size(), 1u) << c.name;
        const PlayerDoc& player = doc.players[0];
        EXPECT_EQ(player.estimate_ms, c.estimate) << c.name;
        EXPECT_EQ(player.estimate_excludes, c.excludes) << c.name;
        // The sample was taken at join, so the mark appears exactly when there is an estimate to
        // mark.
        EXPECT_EQ(player.estimate_at_join, c.estimate.has_value()) << c.name;
        EXPECT_EQ(player.legs.local.state, c.local_state) << c.name;
    }
}

TEST_F(PlayerRows, AReportedPlayerShowsEachLeg) {
    add_flow(flow(1));
    put_player_quality(tracker, 7, {LocalState::measured, 2000, 5000});
    proto::PlayerSample sample = joined();
    // The numbers below turn into 1549 µs = 1.5 ms of jitter, 3 s of age, 4 per mille = 0.4 %
    // resent and 600 s connected.
    sample.value_18 = k_flag_relayed | k_flag_jitter | k_flag_resent;
    sample.value_24 = 1549;
    sample.value_28 = 3;
    sample.value_30 = 4;
    sample.value_32 = 600;
    report(10000, sample);
    // 2500 ms after the report and 7500 ms after the local sample. Ages are cut to whole seconds,
    // which gives 2 and 7.
    const PlayersDoc doc = build(12500);
    ASSERT_EQ(doc.players.size(), 1u);
    const PlayerDoc& player = doc.players[0];

    LegDoc expected_player = ok_leg(35.0);
    expected_player.method = "tcp_join";
    expected_player.jitter_ms = 1.5;
    expected_player.resent_pct = 0.4;
    expected_player.age_s = 5;  // 3 s as reported, 2 s since it arrived
    LegDoc expected_link = ok_leg(12.3);
    expected_link.loss_pct = 0.0;
    LegDoc expected_local = ok_leg(2.0);
    expected_local.age_s = 7;
    // The player enters at the PoP that also serves the link, so there is no mesh leg; that is
    // "none", not unknown, and does not block the estimate.
    LegDoc no_mesh;
    no_mesh.state = "none";
    EXPECT_EQ(player.legs, (documents::Legs{expected_player, no_mesh, expected_link, expected_local}));
    EXPECT_EQ(player.player, "198.51.100.1:50000");
    EXPECT_EQ(player.public_address, "203.0.113.5:25565");
    EXPECT_EQ(player.proto, "tcp");
    EXPECT_EQ(player.entry_pop, k_pop);
    EXPECT_EQ(player.entry_name, "Frankfurt");
    EXPECT_EQ(player.via_name, "Frankfurt");
    // The reported duration is shown as it came; the flow table, with its first sight at 0, would
    // give 12 s.
    EXPECT_EQ(player.connected_s, 600u);
    EXPECT_EQ(player.reported_ago_s, 2u);
    EXPECT_TRUE(player.relayed);
    EXPECT_EQ(player.estimate_ms, 49.3);
    // A join-time sample does not enter the history; the live samples tested further down do.
    EXPECT_EQ(player.history, documents::HistoryDoc{});
    EXPECT_EQ(player.id.size(), 16u);
    EXPECT_EQ(player.id.find_first_not_of("0123456789abcdef"), std::string::npos);
}

// Only UDP without a method counts as impossible to measure. TCP, or UDP with a method, may still
// get a value, so its reason is "not yet".
TEST_F(PlayerRows, UnmeasuredPlayerLegsSayWhy) {
    struct Case {
        std::string_view name;
        u8 protocol;
        u8 method;
        std::string_view reason;
    };
    const Case cases[] = {
        {"UDP without a method", proto::k_ip_protocol_udp, 0, "not_measurable"},
        {"TCP without a method", proto::k_ip_protocol_tcp, 0, "not_measured_yet"},
        {"UDP with a method", proto::k_ip_protocol_udp, k_method_stun_join, "not_measured_yet"},
    };
    for (const Case& c : cases) {
        // The first and third case use the same flow key, so the old record and table go away and
        // row 0 belongs to the case at hand.
        tracker.players.clear();
        table = flow_table();
        add_flow(flow(1, c.protocol));
        proto::PlayerSample sample = sample_of(flow(1, c.protocol));
        sample.kind = c.method;
        report(1000, sample);
        EXPECT_EQ(build(1000).players.at(0).legs.player, leg_unknown(c.reason)) << c.name;
    }
}

TEST_F(PlayerRows, FlowsWithoutAReportFollowTheReportedOnes) {
    // Added out of order on purpose. The reported flow 1 leads although its tunnel number is the
    // highest; then come tunnel 2 and tunnel 7, where the flow seen at 2000 stands before the one
    // seen at 1000.
    add_flow(flow(4), 7, 1000);
    add_flow(flow(3, proto::k_ip_protocol_udp), 2, 1000, 0);
    add_flow(flow(1), 9);
    add_flow(flow(2), 7, 2000);
    add_flow(flow(5));  // known when reported, gone from the flow table since
    add_report_part(tracker, 3000, k_pop, part_of({joined(), sample_of(flow(5))}), table);
    ASSERT_TRUE(tracker.players.contains(flow(5)));
    table.remove(flow(5));

    PlayersDoc doc = build(5000);
    std::vector<std::string> order;
    for (const PlayerDoc& player : doc.players) order.push_back(player.player);
    EXPECT_EQ(order, (std::vector<std::string>{"198.51.100.1:50000", "198.51.100.3:50000",
                                               "198.51.100.2:50000", "198.51.100.4:50000"}));
    const PlayerDoc& udp = doc.players[1];
    EXPECT_EQ(udp.legs.player, leg_unknown("not_measurable")) << "UDP while reports arrive";
    EXPECT_EQ(udp.legs.mesh, leg_unknown("not_measured_yet"));
    EXPECT_EQ(udp.legs.link, leg_unknown("link_down")) << "no PoP known for the flow";
    EXPECT_EQ(udp.via_pop, std::nullopt);
    // Without a report the duration comes from the flow table: (5000 - 1000) ms is 4 s.
    EXPECT_EQ(udp.connected_s, 4u);
    EXPECT_EQ(doc.players[2].via_pop, k_pop);
    EXPECT_EQ(doc.players[2].via_name, "Frankfurt");
    EXPECT_EQ(doc.players[2].legs.player, leg_unknown("not_measured_yet"));
    EXPECT_EQ(doc.players[2].legs.link.state, "ok");
    EXPECT_FALSE(doc.players[2].reported_ago_s || doc.players[2].entry_pop || doc.players[2].estimate_ms);
    EXPECT_TRUE(doc.reporting);

    // 6001 ms after the last report the agent no longer counts as receiving reports, so the UDP
    // flow falls back from "not measurable" to "not yet".
    doc = build(3000 + 6001);
    EXPECT_FALSE(doc.reporting);
    EXPECT_EQ(doc.players[1].legs.player, leg_unknown("not_measured_yet")) << "no report for 6001 ms";
}

TEST_F(PlayerRows, AtMost1024Rows) {
    // 1025 flows that differ only in port, one more than fits. Removing the last, port 2024,
    // leaves exactly 1024, which is full but not truncated.
    for (u32 n = 0; n < 1025; ++n) {
        FlowKey key = flow(1);
        key.player_port = static_cast<u16>(1000 + n);
        add_flow(key);
    }
    PlayersDoc doc = build(0);
    EXPECT_EQ(doc.players.size(), 1024u);
    EXPECT_TRUE(doc.players_truncated);

    FlowKey last = flow(1);
    last.player_port = 1000 + 1024;
    table.remove(last);
    doc = build(0);
    EXPECT_EQ(doc.players.size(), 1024u);
    EXPECT_FALSE(doc.players_truncated);

    // Flow 1 itself has port 50000 and is not in the table, so no row is added and the mark can
    // only come from the report. It holds up to an age of 6000 ms and is gone at 6001.
    report(0, joined(), /*incomplete=*/true);
    EXPECT_TRUE(build(6000).players_truncated) << "a fresh report that leaves players out";
    EXPECT_FALSE(build(6001).players_truncated);
}

TEST_F(PlayerRows, LiveHistoryEndsWithAnEmptyEntryPerMissedStep) {
    add_flow(flow(1));
    proto::PlayerSample live = joined();
    live.kind = k_method_tcp_live;
    live.value_20_us = 20049;
    report(0, live);
    live.value_20_us = 35000;
    report(10000, live);
    // One step is 10000 ms. At 19999 the step after the last sample is not yet complete; at 40000
    // three steps have passed and add three empty entries.
    EXPECT_EQ(build(19999).players[0].history.player_rtt_ms,
              (std::vector<std::optional<double>>{20.0, 35.0}));
    EXPECT_EQ(build(40000).players[0].history.player_rtt_ms,
              (std::vector<std::optional<double>>{20.0, 35.0, std::nullopt, std::nullopt, std::nullopt}));
    // 200 missed steps would add 200 empty entries, but the history keeps the latest 90.
    const auto long_ago = build(10000 + 200 * 10000).players[0].history.player_rtt_ms;
    EXPECT_EQ(long_ago, std::vector<std::optional<double>>(90)) << "90 empty entries, the samples fell out";
}

TEST_F(PlayerRows, IdsStayForTheRunAndChangeWithTheKey) {
    add_flow(flow(1));
    add_flow(flow(2));
    const PlayersDoc first = build(0);
    // The id depends on the flow and the run's key, not on the time of the build. A new tracker
    // with another seed draws another key and so another id for the same flow.
    EXPECT_EQ(build(50000).players[0].id, first.players[0].id);
    EXPECT_NE(first.players[1].id, first.players[0].id);
    SeededRandom other(6);
    tracker = new_quality_tracker(other);
    EXPECT_NE(build(0).players[0].id, first.players[0].id) << "another run";
}

TEST_F(PlayerRows, NamesComeFromTheListThenTheLinks) {
    // Three sources in turn: the first PoP is in the name list, the second only has a named link,
    // and PoP 5 has a link with an empty name, which counts as no name.
    links.push_back({"Paris link", "up", 9000, std::nullopt, k_other_pop, 0, false});
    links.push_back({"", "up", 9000, std::nullopt, 5, 0, false});
    pop_names = {{k_pop, "Frankfurt"}};
    for (u16 via : {k_pop, k_other_pop, u16{5}}) {
        table = flow_table();
        tracker.players.clear();
        add_flow(flow(1), 7, 0, via);
        proto::PlayerSample sample = sample_of(flow(1));
        sample.entry_pop = via;
        sample.via_pop = via;
        // Called directly because the fixture's own helper reports from one fixed PoP, while here
        // the sender changes with each round.
        add_report_part(tracker, 0, via, part_of({sample}), table);
        const PlayerDoc row = build(0).players.at(0);
        const std::optional<std::string> expected = via == k_pop ? std::optional<std::string>("Frankfurt")
                                                    : via == k_other_pop
                                                        ? std::optional<std::string>("Paris link")
                                                        : std::nullopt;
        EXPECT_EQ(row.via_name, expected) << via;
        EXPECT_EQ(row.entry_name, expected) << via;
    }
}

TEST_F(PlayerRows, TunnelRowsAndLinkRows) {
    views::TunnelView a, b, again;
    a.tunnel_id = 9;
    a.label = "Nine";
    b.tunnel_id = 2;
    b.label = "Two";
    b.profile = "valheim";
    again.tunnel_id = 9;
    again.label = "Nine again";
    // Rows come out by tunnel id, and of two views with id 9 the first one gives the label.
    tunnels = {a, b, again};
    put_player_quality(tracker, 2, {LocalState::probe_failed, 0, 0});
    links = {up_link(k_pop, 12345), {"", "idle", std::nullopt, 1500, std::nullopt, 15, false}};
    // 250 µs is 0.25 ms and is shown as 0.3, since halves round up. A loss of 15 per mille on the
    // other link is shown as 1.5 %.
    links[0].jitter_us = 250;
    documents::FailoverDoc failover{std::nullopt, k_pop, 250, 2};

    PlayerDocInputs inputs;
    inputs.now = 1000;
    inputs.unix_ms = 42;
    inputs.links = links;
    inputs.tunnels = tunnels;
    inputs.last_failover = failover;
    const PlayersDoc doc = build_player_docs(tracker, table, inputs);
    EXPECT_EQ(doc.as_of_ms, 42u);
    EXPECT_EQ(doc.last_failover, failover);
    EXPECT_FALSE(doc.reporting);
    EXPECT_EQ(doc.tunnels,
              (std::vector<documents::TunnelDoc>{{2, "Two", "valheim", leg_unknown("probe_failed")},
                                                 {9, "Nine", "", leg_unknown("not_measured_yet")}}));
    EXPECT_EQ(doc.links, (std::vector<documents::LinkDoc>{
                             {k_pop, "Frankfurt", "active", "up", 12.3, 0.3, 0.0},
                             {std::nullopt, "", "standby", "idle", std::nullopt, 1.5, 1.5}}));
}

TEST(LinkLegs, FollowTheLinksState) {
    EXPECT_EQ(link_leg_doc(nullptr), leg_unknown("link_down"));
    LinkEntry link = up_link(k_pop, 12345);
    // The round-trip time is still set, but the state decides first: a link that is not up has no
    // usable leg.
    link.state = "handshaking";
    EXPECT_EQ(link_leg_doc(&link), leg_unknown("link_down"));
    link.state = "up";
    link.rtt_us.reset();
    EXPECT_EQ(link_leg_doc(&link), leg_unknown("not_measured_yet"));
    EXPECT_EQ(shown_ms(12345), 12.3);
    // Rounds to the nearest 100 µs with halves going up: 12345 gives 12.3, 12350 gives 12.4, and
    // 49 vanishes to 0.0.
    EXPECT_EQ(shown_ms(12350), 12.4);
    EXPECT_EQ(shown_ms(49), 0.0);
}

TEST(LinkEntries, OneForEachLinkSlot) {
    linkmgr::PopTarget frankfurt;
    frankfurt.name = "Frankfurt";
    link::LinkTarget target;
    target.id = k_pop;
    std::vector<link::Link> slots;
    slots.emplace_back(target, 21, 0, 0, 0);
    // Index 3 points past the single target, so the entry gets an empty name but keeps the PoP id
    // of its own target. No round trip has been measured, so time and jitter stay empty.
    slots.emplace_back(target, 22, 3, 0, 0);  // beyond the table
    slots[0].state = link::LinkState::up;
    slots[0].srtt = 12345;
    slots[0].rttvar = 250;
    slots[0].loss_permille = 15;
    const std::vector<linkmgr::PopTarget> pops{frankfurt};
    // 21 is the number given to the first slot, which is what makes that entry the active one.
    EXPECT_EQ(build_link_docs(slots, pops, 21),
              (std::vector<LinkEntry>{{"Frankfurt", "up", 12345, 250, k_pop, 15, true},
                                      {"", "idle", std::nullopt, std::nullopt, k_pop, 0, false}}));
}

}  // namespace
}  // namespace veskaloom::quality
