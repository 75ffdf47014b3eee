/*
 * Tests the log of player visits from text to JSON. parse_history_line reads one line,
 * read_player_history builds a log from many, update applies the current flows to it, encode gives
 * the text to save when something has changed, and players_of lists the visits of one server. A
 * visit is open in current() while its player has a flow or was seen within the last 300 seconds,
 * and then moves to history(), which is kept in order of last seen and limited by age and count.
 * Times are passed in as arguments, so the tests set both clocks themselves.
 */
#include "agent/runtime/player_log.hpp"

#include <gtest/gtest.h>

namespace veskaloom::runtime {
namespace {

constexpr u64 k_now = 1'700'000'000;

// The parse result is used unchecked, so the text must be a valid address.
IpAddress ip(const char* text) { return *IpAddress::parse(text); }

std::string line(u64 tunnel, const char* address, u64 first, u64 last) {
    return std::to_string(tunnel) + " " + address + " " + std::to_string(first) + " " + std::to_string(last) +
           "\n";
}

// The (tunnel, address, first, last) of every visit, history then open ones by last seen.
std::vector<Visit> all_visits(const PlayerLog& log) {
    std::vector<Visit> visits(log.history().begin(), log.history().end());
    std::vector<Visit> open;
    for (const auto& [key, visit] : log.current())
        open.push_back({key.tunnel_id, key.player, visit.first_seen, visit.last_seen});
    // Visits with the same last_seen would come out in no fixed order, so the logs compared
    // through this helper have distinct times among their open visits.
    std::sort(open.begin(), open.end(),
              [](const Visit& a, const Visit& b) { return a.last_seen < b.last_seen; });
    visits.insert(visits.end(), open.begin(), open.end());
    return visits;
}

struct LineCase {
    const char* name;
    const char* line;
    // nullopt means that the line must be refused.
    std::optional<Visit> visit;
};

class HistoryLine : public ::testing::TestWithParam<LineCase> {};

TEST_P(HistoryLine, ReadsOnlyTheExactFormat) {
    EXPECT_EQ(parse_history_line(GetParam().line), GetParam().visit);
}

// Fields are separated by exactly one space, and a number may have one plus sign and leading
// zeros. 18446744073709551615 is read, one more is refused instead of wrapping. The carriage
// return is refused here because splitting off line ends is the job of read_player_history. The
// lambda names each test after its case, so the names must be unique and made of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, HistoryLine,
    ::testing::Values(
        LineCase{"ipv4", "7 203.0.113.9 100 200", Visit{7, ip("203.0.113.9"), 100, 200}},
        LineCase{"ipv6", "7 2001:DB8::1 100 200", Visit{7, ip("2001:db8::1"), 100, 200}},
        LineCase{"plus_signs", "+7 203.0.113.9 +100 +200", Visit{7, ip("203.0.113.9"), 100, 200}},
        LineCase{"u64_max", "18446744073709551615 1.2.3.4 0 18446744073709551615",
                 Visit{UINT64_MAX, ip("1.2.3.4"), 0, UINT64_MAX}},
        LineCase{"leading_zeros_in_numbers", "007 1.2.3.4 0100 0200", Visit{7, ip("1.2.3.4"), 100, 200}},
        LineCase{"three_fields", "7 1.2.3.4 100", std::nullopt},
        LineCase{"five_fields", "7 1.2.3.4 100 200 300", std::nullopt},
        LineCase{"empty_line", "", std::nullopt}, LineCase{"empty_piece", "7 1.2.3.4  200", std::nullopt},
        LineCase{"doubled_space", "7  1.2.3.4 100 200", std::nullopt},
        LineCase{"leading_space", " 7 1.2.3.4 100 200", std::nullopt},
        LineCase{"trailing_space", "7 1.2.3.4 100 200 ", std::nullopt},
        LineCase{"sign_alone", "+ 1.2.3.4 100 200", std::nullopt},
        LineCase{"two_signs", "7 1.2.3.4 ++100 200", std::nullopt},
        LineCase{"negative", "7 1.2.3.4 -100 200", std::nullopt},
        LineCase{"above_u64_max", "7 1.2.3.4 100 18446744073709551616", std::nullopt},
        LineCase{"hex_number", "0x7 1.2.3.4 100 200", std::nullopt},
        LineCase{"tab", "7\t1.2.3.4 100 200", std::nullopt},
        LineCase{"host_name", "7 player.example 100 200", std::nullopt},
        LineCase{"bad_ipv4", "7 1.2.3.256 100 200", std::nullopt},
        LineCase{"bad_ipv6", "7 1::2::3 100 200", std::nullopt},
        LineCase{"address_with_port", "7 1.2.3.4:5 100 200", std::nullopt},
        LineCase{"carriage_return_left", "7 1.2.3.4 100 200\r", std::nullopt}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(PlayerHistoryText, SkipsBadLinesAndReadsBothLineEnds) {
    // Four good lines are mixed with a word, an empty line and a line with a doubled space, and
    // the last one has no line end. Bad lines are skipped without losing those after them. The
    // good visits were last seen at least 700 seconds ago, so they all land in the history.
    const std::string text = line(1, "10.0.0.1", 10, k_now - 1000) + "garbage\n" + "2 10.0.0.2 20 " +
                             std::to_string(k_now - 900) + "\r\n" + "\n" + "3  10.0.0.3 30 40\n" +
                             line(4, "2001:db8::4", 40, k_now - 800) + "5 10.0.0.5 50 " +
                             std::to_string(k_now - 700);
    const PlayerLog log = read_player_history(text, k_now);
    EXPECT_EQ(all_visits(log), (std::vector<Visit>{{1, ip("10.0.0.1"), 10, k_now - 1000},
                                                   {2, ip("10.0.0.2"), 20, k_now - 900},
                                                   {4, ip("2001:db8::4"), 40, k_now - 800},
                                                   {5, ip("10.0.0.5"), 50, k_now - 700}}));
}

TEST(PlayerHistoryText, SeenWithin300SecondsIsOpenAgain) {
    struct Case {
        const char* name;
        u64 last_seen;
        bool open;
    };
    // The rule is last seen + 300 >= now. For UINT64_MAX a plain sum would wrap to 299 and close
    // the visit, so this case holds the calculation to not overflowing.
    const Case cases[] = {
        {"exactly_300_s_ago", k_now - 300, true},
        {"301_s_ago", k_now - 301, false},
        {"now", k_now, true},
        {"in_the_future", UINT64_MAX, true},
    };
    for (const Case& c : cases) {
        const PlayerLog log = read_player_history(line(9, "10.0.0.9", 1, c.last_seen), k_now);
        EXPECT_EQ(log.current().size(), c.open ? 1u : 0u) << c.name;
        EXPECT_EQ(log.history().size(), c.open ? 0u : 1u) << c.name;
        // Reopened is not playing: that mark needs a flow, and no update has run yet.
        for (const auto& entry : log.current()) EXPECT_FALSE(entry.second.playing) << c.name;
    }
}

TEST(PlayerHistoryText, LaterLineOfOnePlayerWinsAndHistoryIsSortedByLastSeen) {
    const std::string text = line(1, "10.0.0.1", 5, k_now - 100) + line(1, "10.0.0.1", 6, k_now - 50) +
                             line(1, "10.0.0.1", 7, k_now - 80) + line(2, "10.0.0.2", 1, k_now - 5000) +
                             line(3, "10.0.0.3", 1, k_now - 9000);
    const PlayerLog log = read_player_history(text, k_now);
    ASSERT_EQ(log.current().size(), 1u);
    EXPECT_EQ(log.current().begin()->second, (PlayerLog::OpenVisit{6, k_now - 50, false}));
    // The text has server 2 before server 3, but 9000 seconds ago comes before 5000 seconds ago.
    EXPECT_EQ(all_visits(log).front().tunnel_id, 3u);
}

TEST(PlayerHistoryText, DropsVisitsOlderThanSevenDaysAndBeyond20000) {
    // Older than now - 604800 goes; exactly that old stays.
    const std::string week = line(1, "10.0.0.1", 1, k_now - 604801) + line(1, "10.0.0.2", 1, k_now - 604800);
    PlayerLog log = read_player_history(week, k_now);
    EXPECT_EQ(all_visits(log), (std::vector<Visit>{{1, ip("10.0.0.2"), 1, k_now - 604800}}));
    EXPECT_EQ(log.encode(), line(1, "10.0.0.2", 1, k_now - 604800)) << "pruning marks the log changed";
    // Here now - 604800 is exactly 0, so a visit last seen at 2 is still within the limit.
    EXPECT_EQ(read_player_history(line(1, "10.0.0.1", 1, 2), 604800).history().size(), 1u)
        << "nothing is too old in the first week after 1970";

    std::string many;
    // All of these are one player's visits, each more than 300 seconds old, and the history keeps
    // them apart. Of the 20005 the five with the lowest last_seen are dropped, so the first one
    // left has i = 5.
    for (u64 i = 0; i < 20005; ++i) many += line(1, "10.0.0.1", 1, k_now - 100000 + i);
    log = read_player_history(many, k_now);
    ASSERT_EQ(log.history().size(), 20000u);
    EXPECT_EQ(log.history().front().last_seen, k_now - 100000 + 5);
    EXPECT_TRUE(log.encode().has_value());
}

TEST(PlayerHistoryText, CleanLoadIsUnchangedAndEncodeReadsBack) {
    const std::string text = line(1, "10.0.0.1", 10, k_now - 1000) + line(2, "2001:db8::2", 20, k_now - 10);
    PlayerLog log = read_player_history(text, k_now);
    // The visit seen 10 seconds ago was reopened during the load, but that alone does not count as
    // a change worth saving.
    EXPECT_EQ(log.encode(), std::nullopt);

    // now_ms is 0 and the flow's times lie after it, so both ends of the visit become k_now.
    log.update(0, k_now, std::vector<PlayerFlow>{{3, Ipv4Address(10, 0, 0, 3), 0, 20000, 1}});
    // encode() writes the history and then the open visits, and clears the mark of a change. That
    // is why a second call gives nullopt, and why the order of these calls matters.
    const auto encoded = log.encode();
    ASSERT_TRUE(encoded.has_value());
    EXPECT_EQ(*encoded, line(1, "10.0.0.1", 10, k_now - 1000) + line(2, "2001:db8::2", 20, k_now - 10) +
                            line(3, "10.0.0.3", k_now, k_now));
    EXPECT_EQ(log.encode(), std::nullopt) << "nothing changed since the last call";
    EXPECT_EQ(all_visits(read_player_history(*encoded, k_now)), all_visits(log));
}

// now_ms is on the same clock as the flow times, now_unix is the wall clock in seconds. update
// measures how long ago a packet was on the first and subtracts that from the second.
struct Clocks {
    u64 now_ms;
    u64 now_unix;
};

// to_player defaults to 1, an answered flow; 0 stands for a flow the game server never answered.
PlayerFlow flow(u64 tunnel, Ipv4Address player, u64 first_ms, u64 latest_ms, u64 to_player = 1) {
    return {tunnel, player, first_ms, latest_ms, to_player};
}

// A flow is recorded once the game server has answered and its packets span 10 s; its times
// count back from now in whole seconds and stop at zero.
TEST(PlayerLogUpdate, RecordsAnsweredFlowsOfTenSecondsOrMore) {
    const Ipv4Address player(198, 51, 100, 7);
    struct Case {
        const char* name;
        Clocks clocks;
        PlayerFlow flow;
        std::optional<PlayerLog::OpenVisit> visit;
    };
    // In the second case the first packet is (60000 - 1000) / 1000 = 59 seconds back and the
    // latest 49. In whole_seconds_back, 60001 ms and 1500 ms drop to 60 and 1. A latest time
    // before the first must not wrap into a huge span. With now_unix at 100, 1000 seconds back
    // stops at 0 and 10 seconds back gives 90.
    const Case cases[] = {
        {"9999_ms", {60'000, k_now}, flow(1, player, 1'000, 10'999), std::nullopt},
        {"10000_ms", {60'000, k_now}, flow(1, player, 1'000, 11'000), {{k_now - 59, k_now - 49, true}}},
        {"never_answered", {60'000, k_now}, flow(1, player, 0, 3'600'000, 0), std::nullopt},
        {"latest_before_first", {60'000, k_now}, flow(1, player, 50'000, 1'000), std::nullopt},
        {"whole_seconds_back",
         {100'000, k_now},
         flow(1, player, 39'999, 98'500),
         {{k_now - 60, k_now - 1, true}}},
        {"flow_times_after_now", {1'000, k_now}, flow(1, player, 5'000, 20'000), {{k_now, k_now, true}}},
        {"unix_time_too_small", {1'000'000, 100}, flow(1, player, 0, 990'000), {{0, 90, true}}},
    };
    for (const Case& c : cases) {
        PlayerLog log;
        log.update(c.clocks.now_ms, c.clocks.now_unix, std::span(&c.flow, 1));
        // A refused flow must leave no trace, so the new log has nothing to save.
        EXPECT_EQ(log.encode().has_value(), c.visit.has_value()) << c.name;
        ASSERT_EQ(log.current().size(), c.visit ? 1u : 0u) << c.name;
        if (c.visit) {
            EXPECT_EQ(log.current().begin()->second, *c.visit) << c.name;
        }
    }
}

TEST(PlayerLogUpdate, FlowsOfOnePlayerOnOneServerMergeIntoOneVisit) {
    const Ipv4Address player(198, 51, 100, 7);
    // The merged visit runs from the earliest first packet, 0, to the latest packet, 59'000, which
    // is 60 and 1 seconds back. Neither end is taken from the first flow in the list.
    const std::vector<PlayerFlow> flows = {
        flow(1, player, 10'000, 40'000), flow(1, player, 0, 20'000), flow(1, player, 15'000, 59'000),
        flow(2, player, 0, 59'000),  // another server: a visit of its own
    };
    PlayerLog log;
    log.update(60'000, k_now, flows);
    ASSERT_EQ(log.current().size(), 2u);
    EXPECT_EQ(log.current().at({1, player}), (PlayerLog::OpenVisit{k_now - 60, k_now - 1, true}));

    // A later update widens the visit and keeps its earliest start.
    log.update(120'000, k_now + 60, std::vector<PlayerFlow>{flow(1, player, 50'000, 119'000)});
    EXPECT_EQ(log.current().at({1, player}), (PlayerLog::OpenVisit{k_now - 60, k_now + 59, true}));
    EXPECT_FALSE(log.current().at({2, player}).playing) << "no flow any more";
}

TEST(PlayerLogUpdate, AVisitEndsAfter300SilentSecondsAndAReturnIsANewVisit) {
    const Ipv4Address player(198, 51, 100, 7);
    PlayerLog log;
    log.update(60'000, k_now, std::vector<PlayerFlow>{flow(1, player, 0, 60'000)});

    // The flow is gone; the visit stays open while last seen + 300 >= now.
    log.update(65'000, k_now + 300, {});
    ASSERT_EQ(log.current().size(), 1u);
    EXPECT_FALSE(log.current().begin()->second.playing);
    EXPECT_TRUE(log.history().empty());

    log.update(70'000, k_now + 301, {});
    EXPECT_TRUE(log.current().empty());
    EXPECT_EQ(log.history(), (std::deque<Visit>{{1, player, k_now - 60, k_now}}));

    // The finished visit is not opened again: the same player on the same server gets a second
    // row, from 100 seconds back until now.
    log.update(1'000'000, k_now + 1000, std::vector<PlayerFlow>{flow(1, player, 900'000, 1'000'000)});
    const auto visits = log.players_of(1, 10, {});
    EXPECT_EQ(visits.total, 2u);
    EXPECT_EQ(visits.visits,
              (std::vector<PlayerVisit>{{"198.51.100.7", k_now + 900, k_now + 1000, true, false},
                                        {"198.51.100.7", k_now - 60, k_now, false, false}}));
}

TEST(PlayerLogUpdate, PlayingVisitsStayOpenHoweverOld) {
    const Ipv4Address player(198, 51, 100, 7);
    PlayerLog log;
    // A flow that is still there but whose latest packet is an hour old.
    const std::vector<PlayerFlow> flows = {flow(1, player, 0, 20'000)};
    // The latest packet is 3600 seconds back, far beyond 300. The presence of the flow keeps the
    // visit open, not the time of its last packet.
    log.update(3'620'000, k_now, flows);
    EXPECT_EQ(log.current().at({1, player}), (PlayerLog::OpenVisit{k_now - 3620, k_now - 3600, true}));
    EXPECT_TRUE(log.history().empty());
}

TEST(PlayerLogUpdate, FinishedVisitsJoinTheHistoryByLastSeenAndOldOnesGo) {
    PlayerLog log = read_player_history(line(5, "10.0.0.5", 1, k_now - 603000), k_now);
    // Last seen 30, 50 and 40 seconds before k_now, so the order by last seen differs from the
    // order of the addresses. After they finish, the history must read .2, .3, .1 behind the older
    // loaded visit.
    const std::vector<PlayerFlow> flows = {
        flow(1, Ipv4Address(10, 0, 0, 1), 0, 30'000),
        flow(1, Ipv4Address(10, 0, 0, 2), 0, 10'000),
        flow(1, Ipv4Address(10, 0, 0, 3), 0, 20'000),
    };
    log.update(60'000, k_now, flows);
    // This call also clears the mark of a change, without which the check after the next update
    // would prove nothing.
    ASSERT_TRUE(log.encode().has_value());
    log.update(70'000, k_now + 1000, {});
    ASSERT_EQ(log.history().size(), 4u);
    EXPECT_EQ(log.history()[1].player, ip("10.0.0.2"));
    EXPECT_EQ(log.history()[2].player, ip("10.0.0.3"));
    EXPECT_EQ(log.history()[3].player, ip("10.0.0.1"));
    EXPECT_EQ(log.encode(), std::nullopt) << "moving finished visits alone is no change";

    // The loaded visit is 603000 + 1800 = 604800 seconds old, the oldest age that is kept. One
    // second later it goes, and that removal counts as a change to save.
    log.update(80'000, k_now + 1800, {});
    EXPECT_EQ(log.history().size(), 4u) << "exactly 7 days old";
    log.update(90'000, k_now + 1801, {});
    EXPECT_EQ(log.history().size(), 3u) << "the loaded visit is now more than 7 days old";
    EXPECT_TRUE(log.encode().has_value());
}

TEST(PlayerLogPlayers, PlayingFirstThenLastSeenFirstSeenAndAddress) {
    // At 10'000 the visits in the text are more than 300 seconds old and stay in the history. The
    // row of server 2 must not be counted for server 1.
    const std::string text = line(1, "10.0.0.1", 100, 500) + line(1, "10.0.0.2", 100, 600) +
                             line(1, "10.0.0.3", 200, 600) + line(1, "10.0.0.4", 200, 600) +
                             line(1, "::1", 200, 600) + line(1, "10.0.0.9", 10, 20) +
                             line(2, "10.0.0.5", 1, 9000);
    PlayerLog log = read_player_history(text, 10'000);
    log.update(60'000, 10'000, std::vector<PlayerFlow>{flow(1, Ipv4Address(10, 0, 0, 8), 0, 20'000)});

    const std::vector<std::string> order = {"10.0.0.8", "::1",      "10.0.0.4", "10.0.0.3",
                                            "10.0.0.2", "10.0.0.1", "10.0.0.9"};
    struct Case {
        const char* name;
        std::size_t limit;
        std::size_t rows;
    };
    for (const Case& c : {Case{"all", 50, 7}, Case{"cut", 3, 3}, Case{"limit_zero", 0, 0}}) {
        // The limit cuts the rows but not total, so a caller can tell that there are more visits
        // than it was given.
        const PlayerVisits visits = log.players_of(1, c.limit, {});
        EXPECT_EQ(visits.days, 7u) << c.name;
        EXPECT_EQ(visits.total, 7u) << c.name;
        ASSERT_EQ(visits.visits.size(), c.rows) << c.name;
        for (std::size_t i = 0; i < c.rows; ++i)
            EXPECT_EQ(visits.visits[i].ip, order[i]) << c.name << " " << i;
    }
    EXPECT_EQ(log.players_of(1, 1, {}).visits.at(0), (PlayerVisit{"10.0.0.8", 9940, 9960, true, false}));
    // A server without visits gives a total of 0 and no rows, not an error.
    EXPECT_EQ(log.players_of(3, 50, {}), (PlayerVisits{7, 0, {}}));
}

TEST(PlayerLogPlayers, BannedMarksOnlyThatServersRows) {
    const std::string text = line(1, "10.0.0.1", 1, 10) + line(1, "10.0.0.1", 20, 30) +
                             line(1, "10.0.0.2", 1, 5) + line(2, "10.0.0.1", 1, 10) +
                             line(1, "2001:db8::1", 1, 2);
    const PlayerLog log = read_player_history(text, 1000);
    const std::vector<BannedAddress> banned = {
        {1, ip("10.0.0.1")}, {3, ip("10.0.0.2")}, {1, ip("2001:db8::1")}};

    const auto server_1 = log.players_of(1, 50, banned);
    ASSERT_EQ(server_1.visits.size(), 4u);
    EXPECT_EQ(server_1.visits[0], (PlayerVisit{"10.0.0.1", 20, 30, false, true}));
    EXPECT_EQ(server_1.visits[1], (PlayerVisit{"10.0.0.1", 1, 10, false, true}));
    EXPECT_EQ(server_1.visits[2], (PlayerVisit{"10.0.0.2", 1, 5, false, false}));
    EXPECT_EQ(server_1.visits[3], (PlayerVisit{"2001:db8::1", 1, 2, false, true}));
    EXPECT_FALSE(log.players_of(2, 50, banned).visits.at(0).banned);
}

TEST(PlayerVisitsJson, KeysInOrder) {
    // The total is 120 with two rows, which shows that it is written as held and not counted from
    // the list.
    const PlayerVisits visits{
        7, 120, {{"203.0.113.9", 100, 200, true, false}, {"2001:db8::1", 5, 6, false, true}}};
    std::string out;
    serialize_player_visits(visits, out);
    EXPECT_EQ(out, R"({"days":7,"total":120,"visits":[)"
                   R"({"ip":"203.0.113.9","from_unix_s":100,"to_unix_s":200,"playing":true,"banned":false},)"
                   R"({"ip":"2001:db8::1","from_unix_s":5,"to_unix_s":6,"playing":false,"banned":true}]})");
    // The string is emptied between the calls, so the second comparison sees just the text of the
    // empty list.
    out.clear();
    serialize_player_visits(PlayerVisits{7, 0, {}}, out);
    EXPECT_EQ(out, R"({"days":7,"total":0,"visits":[]})");
}

}  // namespace
}  // namespace veskaloom::runtime
