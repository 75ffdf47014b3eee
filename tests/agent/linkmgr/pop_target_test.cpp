/*
 * Checks how PoP list entries become link targets, singly and as a table, using a helper that
 * derives key, name and site from the id so that expected values can be worked out by hand.
 */
#include "agent/linkmgr/pop_target.hpp"

#include <gtest/gtest.h>

namespace veskaloom::linkmgr {
namespace {

// The addresses must be well-formed IPv4 text, because each parse result is dereferenced directly.
poplist::PopEntry entry(u16 id, poplist::PopState state, std::vector<const char*> addrs) {
    poplist::PopEntry e;
    e.id = id;
    e.state = state;
    e.key.fill(static_cast<u8>(id));
    e.name = "pop" + std::to_string(id);
    e.site = "site" + std::to_string(id % 2);
    for (const char* addr : addrs) e.ipv4.push_back(*Ipv4Address::parse(addr));
    return e;
}

TEST(MakePopTarget, TakesTheFirstAddressAndTheListedPort) {
    const auto target = make_pop_target(entry(7, poplist::PopState::active, {"192.0.2.7", "192.0.2.8"}),
                                        {{7, 9000}, {8, 9001}});
    ASSERT_TRUE(target);
    EXPECT_EQ(target->name, "pop7");
    EXPECT_EQ(target->site, "site1");
    EXPECT_EQ(target->key, entry(7, poplist::PopState::active, {}).key);
    EXPECT_EQ(target->pop_id, 7);
    EXPECT_EQ(target->endpoint, (Ipv4Endpoint{{192, 0, 2, 7}, 9000}));
    EXPECT_EQ(target->measurement.status, measure::ProbeStatus::no_sample);

    // With no port listed for id 7 the port falls back to 7844, and an entry without an address
    // gives no target at all.
    EXPECT_EQ(make_pop_target(entry(7, poplist::PopState::active, {"192.0.2.7"}), {})->endpoint.port, 7844);
    EXPECT_FALSE(make_pop_target(entry(7, poplist::PopState::active, {}), {}));
}

TEST(MakePopTable, KeepsActiveEntriesWithAnAddressInListOrder) {
    poplist::PopList list;
    // Only 5 and 1 remain: 3, 6 and 2 are not active, 4 has no address, and 0 is dropped although
    // it is active and has one. The result keeps the list's order and is not sorted by id.
    list.entries = {entry(5, poplist::PopState::active, {"192.0.2.5"}),
                    entry(3, poplist::PopState::draining, {"192.0.2.3"}),
                    entry(4, poplist::PopState::active, {}),
                    entry(0, poplist::PopState::active, {"192.0.2.9"}),
                    entry(6, poplist::PopState::retired, {"192.0.2.6"}),
                    entry(2, poplist::PopState::unknown, {"192.0.2.2"}),
                    entry(1, poplist::PopState::active, {"192.0.2.1"})};
    const std::vector<PopTarget> table = make_pop_table(list, {});
    ASSERT_EQ(table.size(), 2u);
    EXPECT_EQ(table[0].pop_id, 5);
    EXPECT_EQ(table[1].pop_id, 1);
}

}  // namespace
}  // namespace veskaloom::linkmgr
