// The simulator's player reports and tunnel texts as the real agent takes them in: a player
// that connects through the TUN bridge shows up in the agent's players document with the leg
// the PoP reported, and the server carries the name and host name the edge gave it.

#include <sys/socket.h>

#include "e2e/edge_run.hpp"

namespace veskaloom::test {
namespace {

using namespace std::chrono_literals;

constexpr u16 k_public_port = 25565;
constexpr u16 k_game_port = 25566;

class SimulatorWithAgent : public EdgeRun {};

TEST_F(SimulatorWithAgent, AReportedPlayerIsInThePlayersDocumentWithItsLeg) {
    std::vector<platform::UniqueFd> held;
    std::mutex lock;
    TcpTestServer game({Ipv4Address(127, 0, 0, 1), k_game_port},
                       [&](platform::UniqueFd connection, Ipv4Endpoint) {
                           const std::lock_guard guard(lock);
                           held.push_back(std::move(connection));
                       });
    StageSettings settings;
    settings.tunnels = {{.id = 1,
                         .protocol = 6,
                         .port = k_public_port,
                         .profile = "minecraft-java",
                         .label = "calm-fox",
                         .domain = "play.example.net"}};
    settings.agent_toml =
        "[[tunnel]]\nid = \"1\"\nlocal = \"127.0.0.1:" + std::to_string(k_game_port) + "\"\n";
    settings.edge_toml = "[reports]\ninterval_ms = 500\nrtt_ms = 31\njitter_ms = 3\n";
    ASSERT_NO_FATAL_FAILURE(open(settings));
    ASSERT_NO_FATAL_FAILURE(wait_until_serving());

    const platform::UniqueFd player = tcp_player(k_public_port);
    const Ipv4Endpoint address = local_endpoint_of(player.get());

    json::Value document;
    json::Value row;
    ASSERT_TRUE(eventually(
        [&] {
            document = stage->players();
            if (!document.is_object()) return false;
            for (const json::Value& found : document["players"])
                if (found["player"] == address.to_string() && found["legs"]["player"]["state"] == "ok")
                    row = found;
            return row.is_object();
        },
        20s))
        << document.dump();
    EXPECT_TRUE(document["reporting"].get<bool>()) << document.dump();
    const json::Value& leg = row["legs"]["player"];
    EXPECT_EQ(leg["rtt_ms"], 31) << row.dump();
    EXPECT_EQ(leg["method"], "tcp_join") << row.dump();
    EXPECT_EQ(row["tunnel_id"], 1) << row.dump();

    // The edge's name for the server, and its host name, in the agent's tunnel rows.
    const json::Value status = stage->status();
    ASSERT_EQ(status["tunnels"].size(), 1u) << status.dump();
    EXPECT_EQ(status["tunnels"][0]["label"], "calm-fox") << status.dump();
    EXPECT_EQ(status["tunnels"][0]["domain"], "play.example.net") << status.dump();
}

}  // namespace
}  // namespace veskaloom::test
