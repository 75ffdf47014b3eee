/*
 * Checks the in-memory table that gives each player a 127.x address of its own. Addresses are
 * handed out in order from a movable next position, and a player that is already known keeps its
 * address. Fresh assignments are also queued until take_new_assignments collects them, while
 * restored ones are not. When the table is full, the player unused for longest makes room and its
 * address can be given out again.
 */
#include "agent/playeraddrs/player_addresses.hpp"

#include <gtest/gtest.h>

#include "testkit/log_capture.hpp"

namespace veskaloom::playeraddrs {
namespace {

Ipv4Address player(u32 n) { return Ipv4Address((u32{1} << 24) + n); }

TEST(PlayerAddresses, PlayersGetTheNextAddressAndKeepIt) {
    test::LogCapture::instance().take();
    PlayerAddresses addresses;
    EXPECT_EQ(addresses.player_address_for(player(1)), Ipv4Address(127, 64, 0, 1));
    EXPECT_EQ(addresses.player_address_for(player(2)), Ipv4Address(127, 64, 0, 2));
    EXPECT_EQ(addresses.player_address_for(player(1)), Ipv4Address(127, 64, 0, 1));
    // The third request logs nothing, since player 1 already has an address. The lines name the
    // 127.x address but not the player's own.
    EXPECT_EQ(
        test::LogCapture::instance().take(),
        (std::vector<std::string>{
            "INFO veskaloom_agent::backend::l4::loopback: player is shown to the game server as 127.64.0.1",
            "INFO veskaloom_agent::backend::l4::loopback: player is shown to the game server as "
            "127.64.0.2"}));
    EXPECT_EQ(addresses.take_new_assignments(),
              (std::vector<Assignment>{{player(1), {127, 64, 0, 1}}, {player(2), {127, 64, 0, 2}}}));
    // Taking the assignments empties the queue, so none is reported twice.
    EXPECT_TRUE(addresses.take_new_assignments().empty());
}

TEST(PlayerAddresses, AddressesRunThroughDotZeroAndWrapAroundSkippingUsedOnes) {
    PlayerAddresses addresses;
    addresses.set_next(Ipv4Address(127, 64, 0, 255));
    EXPECT_EQ(addresses.player_address_for(player(1)), Ipv4Address(127, 64, 0, 255));
    EXPECT_EQ(addresses.player_address_for(player(2)), Ipv4Address(127, 64, 1, 0));

    ASSERT_TRUE(addresses.restore(player(3), Ipv4Address(127, 64, 0, 1)));
    addresses.set_next(Ipv4Address(127, 127, 255, 254));
    EXPECT_EQ(addresses.player_address_for(player(4)), Ipv4Address(127, 127, 255, 254));
    EXPECT_EQ(addresses.player_address_for(player(5)), Ipv4Address(127, 64, 0, 2));
}

TEST(PlayerAddresses, TheLeastRecentlyUsedPlayerIsForgottenWhenFull) {
    PlayerAddresses addresses;
    for (u32 n = 0; n < PlayerAddresses::k_max_players; ++n) addresses.player_address_for(player(n));
    addresses.player_address_for(player(0));  // player 1 is now the least recently used
    EXPECT_EQ(addresses.player_address_for(player(999999)), Ipv4Address(127, 65, 0, 1));
    EXPECT_EQ(addresses.size(), PlayerAddresses::k_max_players);
    EXPECT_EQ(addresses.find(player(1)), std::nullopt);
    EXPECT_EQ(addresses.find(player(0)), Ipv4Address(127, 64, 0, 1));
    // Player 1's address is free again.
    addresses.set_next(Ipv4Address(127, 64, 0, 2));
    EXPECT_EQ(addresses.player_address_for(player(1000000)), Ipv4Address(127, 64, 0, 2));
}

TEST(PlayerAddresses, RestoringRefusesTakenPlayersAndAddresses) {
    PlayerAddresses addresses;
    EXPECT_TRUE(addresses.restore(player(1), Ipv4Address(127, 64, 0, 9)));
    EXPECT_FALSE(addresses.restore(player(1), Ipv4Address(127, 64, 0, 10)));
    EXPECT_FALSE(addresses.restore(player(2), Ipv4Address(127, 64, 0, 9)));
    EXPECT_EQ(addresses.next(), Ipv4Address(127, 64, 0, 10));
    EXPECT_TRUE(addresses.take_new_assignments().empty());
    EXPECT_FALSE(in_player_range(Ipv4Address(127, 0, 0, 1)));
    EXPECT_FALSE(in_player_range(Ipv4Address(127, 128, 0, 1)));
    // The last address of the block is excluded, so the range ends at 127.127.255.254.
    EXPECT_FALSE(in_player_range(Ipv4Address(127, 127, 255, 255)));
}

}  // namespace
}  // namespace veskaloom::playeraddrs
