/*
 * Builds a signed PoP list from a snapshot and a seed, then decodes and verifies it through
 * poplist, as a reader of the list would. The second test checks the key derivation on which the
 * first relies: PoP keys and the list key come from the seed.
 */
#include "edgesim/sim/list_text.hpp"

#include <gtest/gtest.h>

namespace veskaloom::edgesim {
namespace {

TEST(ListText, SignedListVerifiesUnderTheSeedsKeyAndShowsEveryPop) {
    ListSnapshot snapshot{.serial = 9};
    const PopMode modes[] = {PopMode::active, PopMode::draining, PopMode::retired, PopMode::suspended,
                             PopMode::refusing};
    // Expected states, index for index with `modes`. Suspended and refusing PoPs are listed as
    // active, so the list does not reveal those two modes.
    const poplist::PopState states[] = {poplist::PopState::active, poplist::PopState::draining,
                                        poplist::PopState::retired, poplist::PopState::active,
                                        poplist::PopState::active};
    auto specs = numbered_pops(5, Ipv4Address(127, 0, 0, 2));
    for (std::size_t i = 0; i < specs.size(); ++i) {
        specs[i].mode = modes[i];
        specs[i].routed = {Ipv4Address(203, 0, 113, static_cast<u8>(50 + i))};
        snapshot.pops.push_back({specs[i], pop_keys(3, specs[i].id).public_key});
    }
    const auto text = signed_pop_list_text(snapshot, 3);
    ASSERT_TRUE(text.has_value()) << text.error().to_string();
    const auto signed_list = poplist::decode_signed_pop_list(*text);
    ASSERT_TRUE(signed_list);
    const auto key = poplist::parse_pop_list_key(list_public_key_text(3));
    ASSERT_TRUE(key.has_value());
    const auto list = poplist::verify_pop_list(*signed_list, std::span(&*key, 1));
    ASSERT_TRUE(list);
    EXPECT_EQ(list->serial, 9u);
    ASSERT_EQ(list->entries.size(), 5u);
    for (std::size_t i = 0; i < 5; ++i) {
        const auto& entry = list->entries[i];
        EXPECT_EQ(entry.id, specs[i].id);
        EXPECT_EQ(entry.state, states[i]);
        EXPECT_EQ(entry.key, pop_keys(3, specs[i].id).public_key);
        EXPECT_EQ(entry.site, specs[i].site);
        EXPECT_EQ(entry.ipv4, std::vector{specs[i].address});
        ASSERT_EQ(entry.routed.size(), 1u);
        EXPECT_EQ(entry.routed[0].address, specs[i].routed[0]);
    }
    // The same signed bytes must fail under the key of seed 4, which proves that verification
    // depends on the key.
    const auto other_key = poplist::parse_pop_list_key(list_public_key_text(4));
    ASSERT_TRUE(other_key.has_value());
    EXPECT_FALSE(poplist::verify_pop_list(*signed_list, std::span(&*other_key, 1)));
}

// Equal inputs must give equal keys, while changing either the id or the seed must change them.
TEST(ListText, KeysFollowTheSeed) {
    EXPECT_EQ(pop_keys(1, 2).public_key, pop_keys(1, 2).public_key);
    EXPECT_NE(pop_keys(1, 2).public_key, pop_keys(1, 3).public_key);
    EXPECT_NE(pop_keys(1, 2).public_key, pop_keys(2, 2).public_key);
    EXPECT_NE(list_public_key_text(1), list_public_key_text(2));
}

}  // namespace
}  // namespace veskaloom::edgesim
