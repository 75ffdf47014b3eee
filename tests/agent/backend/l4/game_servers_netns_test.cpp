// Real game servers from Debian behind the data path, reached over the whole road by the tunnels'
// game profiles: a Luanti (Minetest) server answers a client's first packet, and an OpenTTD
// dedicated server answers the server-info queries over TCP and UDP.

#include <gtest/gtest.h>

#include <filesystem>

#include "agent/backend/l4/road_fixture.hpp"
#include "support/spawned_program.hpp"
#include "support/temp_dir.hpp"

namespace veskaloom::test {
namespace {

constexpr u16 k_luanti_port = 30000;
constexpr u16 k_openttd_port = 3979;

class GameServerRoad : public RoadTest {
protected:
    TempDir dir;
};

TEST_F(GameServerRoad, ALuantiServerAnswersTheFirstPacketOfAClient) {
    if (!std::filesystem::exists(MINETEST_SERVER_PROGRAM)) GTEST_SKIP() << "minetest-server is not installed";
    RoadSettings settings;
    settings.tunnels = {{1, 17, k_luanti_port, "luanti"}};
    ASSERT_NO_FATAL_FAILURE(open(std::move(settings)));
    write_text(dir / "minetest.conf", "bind_address = 127.0.0.1\nserver_announce = false\n");
    SpawnedProgram server(
        {MINETEST_SERVER_PROGRAM, "--config", (dir / "minetest.conf").string(), "--port",
         std::to_string(k_luanti_port), "--world", (dir / "world").string(), "--gameid", "minetest"},
        dir / "minetest.log", dir.path());
    ASSERT_TRUE(server.wait_for_log("listening on", std::chrono::seconds(30))) << server.log();

    // The protocol id, no peer id yet, channel 0, and a reliable packet (sequence 65500) that
    // holds an empty original packet: what a client sends first.
    const ByteBuffer hello{0x4f, 0x45, 0x74, 0x03, 0x00, 0x00, 0x00, 0x03, 0xff, 0xdc, 0x01};
    UdpPlayer player(*road, k_luanti_port);
    std::optional<ByteBuffer> answer;
    for (int attempt = 0; attempt < 5 && !answer; ++attempt) {
        player.send(hello);
        answer = player.receive();
    }
    ASSERT_TRUE(answer);
    ASSERT_GE(answer->size(), 14u);
    EXPECT_EQ(ByteBuffer(answer->begin(), answer->begin() + 4), ByteBuffer(hello.begin(), hello.begin() + 4));
    EXPECT_EQ((*answer)[7], 0x03);   // reliable
    EXPECT_EQ((*answer)[10], 0x00);  // a control packet
    EXPECT_EQ((*answer)[11], 0x01);  // that gives the client its peer id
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
        server.emplace(
            std::vector<std::string>{OPENTTD_PROGRAM, "-D", "127.0.0.1:" + std::to_string(k_openttd_port),
                                     "-c", (dir / "server.cfg").string()},
            dir / "openttd.log", dir.path());
        ASSERT_TRUE(server->wait_for_log("starting game", std::chrono::seconds(60))) << server->log();
    }

    std::optional<SpawnedProgram> server;
};

TEST_F(OpenttdRoad, ADedicatedServerAnswersServerInfoQueriesOverTcpAndUdp) {
    // PACKET_CLIENT_GAME_INFO: size 3 (little-endian), type 7; the answer is PACKET_SERVER_GAME_INFO.
    platform::UniqueFd tcp_player = connected_player(k_openttd_port, 15000);
    ASSERT_TRUE(send_all(tcp_player.get(), ByteBuffer{0x03, 0x00, 0x07}));
    const ByteBuffer info_header = receive_exactly(tcp_player.get(), 3);
    ASSERT_EQ(info_header.size(), 3u);
    EXPECT_EQ(info_header[2], 6);
    const std::size_t size = info_header[0] | (std::size_t{info_header[1]} << 8);
    EXPECT_EQ(receive_exactly(tcp_player.get(), size - 3).size(), size - 3);

    // PACKET_UDP_CLIENT_FIND_SERVER, answered by PACKET_UDP_SERVER_RESPONSE.
    UdpPlayer udp_player(*road, k_openttd_port);
    udp_player.send(ByteBuffer{0x03, 0x00, 0x00});
    const std::optional<ByteBuffer> found = udp_player.receive();
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, (ByteBuffer{0x03, 0x00, 0x01}));
}

}  // namespace
}  // namespace veskaloom::test
