/*
 * Checks that a player packet from the link opens a flow that remembers its pop, and that a drop
 * is both returned to the caller and counted.
 */
#include "agent/backend/l4/link_packet.hpp"

#include <gtest/gtest.h>

#include "agent/backend/l4/data_path_world.hpp"

namespace veskaloom::backend::l4 {
namespace {

using namespace test;

TEST(ForwardPlayerPacket, HandsThePacketAndItsPopToTheDataPath) {
    const Ipv4Address edge{198, 51, 100, 2};
    datapath::TunnelTable tunnels;
    tunnels.set_session_records({endpoint(7, proto::k_ip_protocol_udp, 27015)}, {pool_address(edge)});
    tunnels.set_local_setting(7, local_setting("127.0.0.1", 27015, Ipv4Address(127, 0, 0, 1)));
    RecordingGameServers servers;
    L4Backend data_path(std::move(tunnels), {}, 1, servers);
    const Ipv4Endpoint player{{203, 0, 113, 7}, 51000};

    EXPECT_EQ(forward_player_packet(data_path, 5, 101, udp_packet(player, {edge, 27015}, ByteBuffer{1})),
              std::nullopt);
    // The flow is looked up by both ends and protocol 17, UDP; 101 is the value passed in above.
    EXPECT_EQ(data_path.flows().find({player.address, player.port, edge, 27015, 17})->pop_id, 101);
    // Port 1 lies outside the tunnel's single port 27015, so no endpoint matches.
    EXPECT_EQ(forward_player_packet(data_path, 6, 0, udp_packet(player, {edge, 1}, ByteBuffer{1})),
              datapath::PlayerDropReason::no_endpoint);
    EXPECT_EQ(data_path.drops().get(datapath::PlayerDropReason::no_endpoint), 1u);
}

}  // namespace
}  // namespace veskaloom::backend::l4
