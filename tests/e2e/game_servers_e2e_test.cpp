// Real game servers from Debian behind `veskaloom run`, found by the player the way their own
// clients and server browsers find them: a Luanti server answers a client's first packet, an
// OpenTTD dedicated server its game-info query over TCP and its server search over UDP.

#include <filesystem>

#include "e2e/edge_run.hpp"
#include "testkit/game_servers.hpp"

namespace veskaloom::test {
namespace {

using namespace std::chrono_literals;

class GameServers : public EdgeRun {
protected:
    TempDir dir;
};

TEST_F(GameServers, ALuantiServerAnswersAClientsFirstPacket) {
    if (!std::filesystem::exists(MINETEST_SERVER_PROGRAM)) GTEST_SKIP() << "minetest-server is not installed";
    SpawnedProgram server = start_luanti(dir, MINETEST_SERVER_PROGRAM);
    ASSERT_TRUE(server.wait_for_log(k_luanti_ready, 30s)) << server.log();
    ASSERT_NO_FATAL_FAILURE(open(
        {{}, {{1, 17, k_luanti_port, "luanti"}}, "[[tunnel]]\nid = \"1\"\nlocal = \"127.0.0.1:30000\"\n"}));
    ASSERT_NO_FATAL_FAILURE(wait_until_serving());

    const platform::UniqueFd player = udp_player(k_luanti_port);
    const std::optional<ByteBuffer> answer = udp_answer(player.get(), k_luanti_hello);
    ASSERT_TRUE(answer);
    EXPECT_TRUE(is_luanti_peer_id(*answer));
}

TEST_F(GameServers, AnOpenttdServerAnswersItsQueriesOverTcpAndUdp) {
    if (!std::filesystem::exists(OPENTTD_PROGRAM)) GTEST_SKIP() << "openttd is not installed";
    SpawnedProgram server = start_openttd(dir, OPENTTD_PROGRAM);
    ASSERT_TRUE(server.wait_for_log(k_openttd_ready, 60s)) << server.log();
    ASSERT_NO_FATAL_FAILURE(open({{},
                                  {{1, 6, k_openttd_port, "openttd"}, {2, 17, k_openttd_port, "openttd"}},
                                  "[[tunnel]]\nid = \"1\"\nlocal = \"127.0.0.1:3979\"\n\n"
                                  "[[tunnel]]\nid = \"2\"\nlocal = \"127.0.0.1:3979\"\n"}));
    ASSERT_NO_FATAL_FAILURE(wait_until_serving());

    const platform::UniqueFd tcp = tcp_player(k_openttd_port);
    EXPECT_EQ(openttd_game_info_answer(tcp.get()), k_openttd_game_info_type);

    const platform::UniqueFd udp = udp_player(k_openttd_port);
    EXPECT_EQ(udp_answer(udp.get(), k_openttd_find_server), k_openttd_server_response);
}

}  // namespace
}  // namespace veskaloom::test
