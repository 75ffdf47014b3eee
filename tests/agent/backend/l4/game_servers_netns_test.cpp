// Real game servers from Debian behind the data path, reached over the whole road by the tunnels'
// game profiles: a Luanti (Minetest) server answers a client's first packet, and an OpenTTD
// dedicated server answers the server-info queries over TCP and UDP.

#include <gtest/gtest.h>

#include <filesystem>

#include "agent/backend/l4/road_fixture.hpp"
#include "testkit/game_servers.hpp"

namespace veskaloom::test {
namespace {

class GameServerRoad : public RoadTest {
protected:
    TempDir dir;
};

TEST_F(GameServerRoad, ALuantiServerAnswersTheFirstPacketOfAClient) {
    if (!std::filesystem::exists(MINETEST_SERVER_PROGRAM)) GTEST_SKIP() << "minetest-server is not installed";
    RoadSettings settings;
    settings.tunnels = {{1, 17, k_luanti_port, "luanti"}};
    ASSERT_NO_FATAL_FAILURE(open(std::move(settings)));
    SpawnedProgram server = start_luanti(dir, MINETEST_SERVER_PROGRAM);
    ASSERT_TRUE(server.wait_for_log(k_luanti_ready, std::chrono::seconds(30))) << server.log();

    UdpPlayer player(*road, k_luanti_port);
    std::optional<ByteBuffer> answer;
    for (int attempt = 0; attempt < 5 && !answer; ++attempt) {
        player.send(k_luanti_hello);
        answer = player.receive();
    }
    ASSERT_TRUE(answer);
    EXPECT_TRUE(is_luanti_peer_id(*answer));
}

class OpenttdRoad : public GameServerRoad {
protected:
    void SetUp() override {
        GameServerRoad::SetUp();
        if (IsSkipped()) return;
        if (!std::filesystem::exists(OPENTTD_PROGRAM)) GTEST_SKIP() << "openttd is not installed";
        // TCP by the profile's port (its target guarded, probed for real); the profile leaves UDP
        // out, so the UDP tunnel names its target.
        RoadSettings settings;
        settings.tunnels = {{1, 6, k_openttd_port, "openttd"}, {2, 17, k_openttd_port, "openttd"}};
        datapath::LocalSetting udp;
        udp.target = config::LocalTarget{"127.0.0.1", k_openttd_port};
        udp.address = Ipv4Address(127, 0, 0, 1);
        settings.local_settings[2] = udp;
        ASSERT_NO_FATAL_FAILURE(open(std::move(settings)));
        server.emplace(start_openttd(dir, OPENTTD_PROGRAM));
        ASSERT_TRUE(server->wait_for_log(k_openttd_ready, std::chrono::seconds(60))) << server->log();
    }

    std::optional<SpawnedProgram> server;
};

TEST_F(OpenttdRoad, ADedicatedServerAnswersServerInfoQueriesOverTcpAndUdp) {
    platform::UniqueFd tcp_player = connected_player(k_openttd_port, 15000);
    EXPECT_EQ(openttd_game_info_answer(tcp_player.get()), k_openttd_game_info_type);

    UdpPlayer udp_player(*road, k_openttd_port);
    udp_player.send(k_openttd_find_server);
    const std::optional<ByteBuffer> found = udp_player.receive();
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, k_openttd_server_response);
}

}  // namespace
}  // namespace veskaloom::test
