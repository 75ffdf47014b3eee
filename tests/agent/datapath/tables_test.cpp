/*
 * Exercises the flow table's limits and bookkeeping, the test for public IPv4 addresses, and the
 * drop counters. The flow tests insert keys that differ in the player's side, then check that the
 * count per tunnel follows inserts, refusals and removals.
 */
#include <gtest/gtest.h>

#include "agent/datapath/drop_reason.hpp"
#include "agent/datapath/flow_table.hpp"

namespace veskaloom::datapath {
namespace {

// The destination is fixed, so two keys differ just by player address, port or protocol; 17 is
// UDP.
FlowKey key(u8 player_last_octet, u16 player_port, u8 protocol = 17) {
    return {{203, 0, 113, player_last_octet}, player_port, {198, 51, 100, 2}, 27015, protocol};
}

TEST(FlowTable, InsertsRefreshesAndRefusesPastTheTunnelCap) {
    FlowTable table(2, 99);
    EXPECT_EQ(table.insert(key(1, 1), 7, 3, 100), FlowInsert::inserted);
    // The same key again updates its record: the first time 100 stays, the last time becomes 250,
    // and the 4 of this call replaces the earlier 3.
    EXPECT_EQ(table.insert(key(1, 1), 7, 4, 250), FlowInsert::updated);
    EXPECT_EQ(*table.find(key(1, 1)), (FlowRecord{7, 100, 250, 2, 0, 4}));
    EXPECT_EQ(table.insert(key(1, 2), 7, 3, 300), FlowInsert::inserted);
    // Tunnel 7 already holds two flows, which is the cap given to the constructor.
    EXPECT_EQ(table.insert(key(1, 3), 7, 3, 300), FlowInsert::refused);
    // The cap is per tunnel, so tunnel 8 takes the same key. The result is inserted, not updated,
    // so the refused call left nothing behind.
    EXPECT_EQ(table.insert(key(1, 3), 8, 3, 300), FlowInsert::inserted);
    EXPECT_EQ(table.tunnel_flow_count(7), 2u);

    EXPECT_EQ(table.remove(key(1, 1))->tunnel_id, 7u);
    EXPECT_EQ(table.remove(key(1, 1)), std::nullopt);
    EXPECT_EQ(table.tunnel_flow_count(7), 1u);
    // The removal above freed a place under the cap.
    EXPECT_EQ(table.insert(key(1, 4), 7, 3, 300), FlowInsert::inserted);
}

TEST(FlowTable, HoldsAt65536Flows) {
    // The cap per tunnel is 1048576 here, far above the table's total, so the refusal below can
    // come only from the total.
    FlowTable table(1 << 20, 1);
    for (u32 i = 0; i < FlowTable::k_max_flows; ++i)
        ASSERT_EQ(table.insert({Ipv4Address(i), 1, {198, 51, 100, 2}, 1, 17}, 1, 0, 0), FlowInsert::inserted);
    EXPECT_EQ(table.insert(key(1, 1), 2, 0, 0), FlowInsert::refused);
}

// Players are told apart by address: two flows from .1 and one from .2 make two players. The
// predicate then removes both UDP flows, which are all of tunnel 7, and its count must drop to 0
// with them.
TEST(FlowTable, CountsDistinctPlayersAndRemovesByPredicate) {
    FlowTable table(100, 5);
    table.insert(key(1, 1), 7, 0, 0);
    table.insert(key(1, 2, 6), 8, 0, 0);
    table.insert(key(2, 1), 7, 0, 0);
    EXPECT_EQ(table.count_distinct_players(), 2u);
    EXPECT_EQ(table.remove_if([](const FlowKey& k, const FlowRecord&) { return k.protocol == 17; }), 2u);
    EXPECT_EQ(table.size(), 1u);
    EXPECT_EQ(table.tunnel_flow_count(7), 0u);
}

TEST(IsPublicIpv4, PrivateRangesAreNot) {
    const std::vector<std::pair<Ipv4Address, bool>> cases{
        {{10, 1, 2, 3}, false},       {{127, 0, 0, 1}, false},  {{172, 16, 0, 1}, false},
        {{172, 31, 255, 255}, false}, {{172, 32, 0, 1}, true},  {{192, 168, 0, 1}, false},
        {{169, 254, 1, 1}, false},    {{100, 64, 0, 1}, false}, {{100, 127, 255, 255}, false},
        {{100, 63, 255, 255}, true},  {{100, 128, 0, 1}, true}, {{0, 0, 0, 0}, true},
        {{8, 8, 8, 8}, true},
    };
    for (const auto& [address, expected] : cases)
        EXPECT_EQ(is_public_ipv4(address), expected) << address.to_string();
}

TEST(DropCounters, CountByReasonTextFromTheFirstDrop) {
    DropCounters counters;
    // A reason that was never counted has no value at all, rather than 0.
    EXPECT_EQ(counters.get(PlayerDropReason::busy), std::nullopt);
    counters.count(PlayerDropReason::too_big);
    counters.count(PlayerDropReason::busy);
    counters.count(PlayerDropReason::busy);
    // The list is ordered by text, not by first drop: too_big was counted first but comes second.
    EXPECT_EQ(counters.by_text(),
              (std::vector<std::pair<std::string_view, u64>>{{"busy", 2}, {"too_big", 1}}));
    EXPECT_EQ(counters.total(), 3u);
    // The index of a text is the numeric value of its reason, so the order here must match the
    // enum.
    const std::vector<std::string_view> texts{
        "malformed",       "not_tcp_udp", "fragment", "no_endpoint", "no_local_target", "table_full",
        "tcp_memory_full", "busy",        "waiting",  "refused",     "banned",          "too_big"};
    for (std::size_t code = 0; code < texts.size(); ++code)
        EXPECT_EQ(drop_reason_text(static_cast<PlayerDropReason>(code)), texts[code]);
}

}  // namespace
}  // namespace veskaloom::datapath
