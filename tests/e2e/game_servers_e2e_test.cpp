// Real game servers from Debian behind `veskaloom run`, found by the player the way their own
// clients and server browsers find them: a Luanti server answers a client's first packet, an
// OpenTTD dedicated server its game-info query over TCP and its server search over UDP.

#include <filesystem>

#include "e2e/edge_run.hpp"
#include "support/game_servers.hpp"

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
    ByteBuffer answer(2048);
    ssize_t got = -1;
    for (int attempt = 0; attempt < 10 && got < 0; ++attempt) {
        ::send(player.get(), k_luanti_hello.data(), k_luanti_hello.size(), 0);
        got = ::recv(player.get(), answer.data(), answer.size(), 0);
    }
    ASSERT_GT(got, 0);
    answer.resize(static_cast<std::size_t>(got));
    EXPECT_TRUE(is_luanti_peer_id(answer));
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
    ASSERT_TRUE(send_all(tcp.get(), k_openttd_game_info_request));
    const ByteBuffer header = receive_exactly(tcp.get(), 3);
    ASSERT_EQ(header.size(), 3u);
    EXPECT_EQ(header[2], k_openttd_game_info_type);
    const std::size_t size = header[0] | (std::size_t{header[1]} << 8);
    EXPECT_EQ(receive_exactly(tcp.get(), size - 3).size(), size - 3);

    const platform::UniqueFd udp = udp_player(k_openttd_port);
    ByteBuffer found(2048);
    ssize_t got = -1;
    for (int attempt = 0; attempt < 10 && got < 0; ++attempt) {
        ::send(udp.get(), k_openttd_find_server.data(), k_openttd_find_server.size(), 0);
        got = ::recv(udp.get(), found.data(), found.size(), 0);
    }
    ASSERT_GT(got, 0);
    found.resize(static_cast<std::size_t>(got));
    EXPECT_EQ(found, k_openttd_server_response);
}

}  // namespace
}  // namespace veskaloom::test
