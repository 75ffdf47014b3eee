/*
 * Runs a complete simulator on its own thread and talks to it as its users do: datagrams to the
 * PoPs' loopback addresses, commands and counters over the control socket. The test thread touches
 * the running simulator's changeable state through jobs posted to its io_context, and polls the
 * counters where no reply would show that something happened. EchoCore stands in for the protocol,
 * so a reply proves that a datagram went through both paths of a PoP. ListServer is tested at the
 * end without a simulator.
 */
#include "edgesim/sim/simulator.hpp"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <future>
#include <mutex>

#include "base/async/ip.hpp"
#include "edgesim/sim/list_server.hpp"
#include "netstack/packet/builders.hpp"
#include "tools/edgesim/sim/fake_core.hpp"
#include "tools/edgesim/sim/sim_test_support.hpp"

namespace veskaloom::edgesim {
namespace {

using test::eventually;

// Port 0 lets the system choose a free port, so the tests must ask the simulator for the real one
// after it has started.
SimConfig three_pops() {
    return SimConfig{.seed = 5, .port = 0, .pops = numbered_pops(3, test::first_test_address())};
}

// Makes a new core per call, so that PoPs do not share a peer or counters.
CoreFactory echo_cores() {
    return [](const CoreInputs&) { return std::make_unique<test::EchoCore>(); };
}

class SimulatorTest : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(sim.start().has_value()); }

    // PoP ids start at 1 on the first test address, so id 3 is two addresses further: 127.a.b.2
    // becomes 127.a.b.4.
    udp::endpoint pop_endpoint(u16 id) const {
        return async::udp_endpoint(
            {Ipv4Address(test::first_test_address().to_u32() + id - 1u), sim.simulator.port()});
    }
    // Asks the simulator afresh at each call, which lets `eventually` poll it. A PoP that is not
    // listed gives null, which the removal test relies on.
    nlohmann::json pop_counters(u16 id) const {
        const auto counters = sim.counters();
        for (const auto& pop : counters["pops"]) {
            if (pop["id"] == id) return pop;
        }
        return nullptr;
    }

    test::RunningSimulator sim{three_pops(), echo_cores()};
    test::UdpClient client;
};

TEST_F(SimulatorTest, EveryPopAnswersOnItsOwnAddressAndTheSharedPort) {
    EXPECT_NE(sim.simulator.port(), 0);
    for (u16 id = 1; id <= 3; ++id) {
        client.send("hello " + std::to_string(id), pop_endpoint(id));
        EXPECT_EQ(client.receive(), "hello " + std::to_string(id));
    }
    const auto counters = sim.counters();
    ASSERT_EQ(counters["pops"].size(), 3u);
    EXPECT_EQ(counters["pops"][0]["core"]["received"], 1);
    EXPECT_EQ(counters["pops"][0]["key"].get<std::string>().size(), 44u);
}

TEST_F(SimulatorTest, SilenceBlacksOutBothWaysUntilLifted) {
    EXPECT_EQ(sim.command("silence 2 on"), "ok");
    client.send("lost", pop_endpoint(2));
    // No echo comes back, so the counter is the sign that the datagram arrived. Waiting for it
    // also keeps "lost" from arriving after the blackout is lifted.
    EXPECT_TRUE(eventually([&] { return pop_counters(2)["from_agent"]["blacked_out"] == 1; }));
    EXPECT_EQ(pop_counters(2)["core"]["received"], 0);
    EXPECT_EQ(sim.command("silence 2 off"), "ok");
    client.send("back", pop_endpoint(2));
    EXPECT_EQ(client.receive(), "back");
}

TEST_F(SimulatorTest, ImpairmentIsSetPerDirection) {
    EXPECT_EQ(sim.command("impair 1 to-agent loss=100%"), "ok");
    client.send("dropped on the way back", pop_endpoint(1));
    EXPECT_TRUE(eventually([&] { return pop_counters(1)["to_agent"]["lost"] == 1; }));
    // The datagram did reach the core; the loss took the echo on its way back.
    EXPECT_EQ(pop_counters(1)["core"]["received"], 1);
    EXPECT_EQ(pop_counters(1)["to_agent"]["settings"],
              "loss=100.0% delay=0ms jitter=0ms duplicate=0.0% reorder=0.0% gap=10ms blackout=off");
    EXPECT_EQ(pop_counters(1)["from_agent"]["settings"],
              "loss=0.0% delay=0ms jitter=0ms duplicate=0.0% reorder=0.0% gap=10ms blackout=off");
    // "clear" removes the 100% loss set above; with the delay alone, the echo would still be lost.
    EXPECT_EQ(sim.command("impair 1 both clear delay=30ms"), "ok");
    client.send("late", pop_endpoint(1));
    EXPECT_EQ(client.receive(), "late");
}

TEST_F(SimulatorTest, KillRemoveAndAddChangeThePopsAndTheSerial) {
    const u64 serial = sim.counters()["serial"];
    EXPECT_EQ(sim.command("kill 3"), "ok");
    // A killed PoP stays in the counters with "alive" false and refuses mode changes, and killing
    // it leaves the list's serial alone. Removing it takes it out of the counters.
    EXPECT_EQ(pop_counters(3)["alive"], false);
    EXPECT_EQ(sim.command("drain 3"), "error: PoP 3 was killed");
    EXPECT_EQ(sim.counters()["serial"], serial);

    EXPECT_EQ(sim.command("remove 3"), "ok");
    EXPECT_EQ(pop_counters(3), nullptr);
    EXPECT_EQ(sim.command("remove 3"), "error: no PoP 3");
    const std::string address = pop_endpoint(3).address().to_string();
    EXPECT_EQ(sim.command("add 3 " + address + " name=Again mode=draining"), "ok");
    // PoP 3 has just taken the address again, so a second PoP on it is refused.
    EXPECT_EQ(sim.command("add 4 " + address), "error: address " + address + " is used by two PoPs");
    EXPECT_EQ(pop_counters(3)["name"], "Again");
    EXPECT_EQ(pop_counters(3)["mode"], "draining");
    // One step for the removal and one for the addition; the refused commands between them add
    // nothing.
    EXPECT_EQ(sim.counters()["serial"], serial + 2);
    client.send("new", pop_endpoint(3));
    EXPECT_EQ(client.receive(), "new");
}

TEST_F(SimulatorTest, ModeChangesReachTheListAndBumpItsSerial) {
    EXPECT_EQ(sim.command("suspend 2"), "ok");
    EXPECT_EQ(sim.command("mode 1 refusing"), "ok");
    EXPECT_EQ(sim.command("mode 1 asleep").rfind("error: unknown PoP mode", 0), 0u);
    EXPECT_EQ(pop_counters(2)["mode"], "suspended");
    EXPECT_EQ(pop_counters(1)["mode"], "refusing");
    // The serial starts at 1 and two mode changes succeeded. The refused "mode 1 asleep" does not
    // count.
    EXPECT_EQ(sim.counters()["serial"], 3);
}

TEST_F(SimulatorTest, PlayerPacketsTravelOverThePopThatServesTheActiveLink) {
    std::vector<std::string> delivered;
    std::mutex lock;
    // The callback is set on the simulator's own thread, where it will also run. `lock` guards
    // `delivered`, which the test thread reads while polling.
    boost::asio::post(sim.io, [&] {
        sim.simulator.on_player_packet([&](ByteView packet) {
            std::lock_guard guard(lock);
            delivered.emplace_back(as_text(packet));
        });
    });
    client.send("player: to the player", pop_endpoint(2));
    EXPECT_TRUE(eventually([&] {
        std::lock_guard guard(lock);
        return delivered.size() == 1;
    }));
    EXPECT_EQ(delivered[0], "player: to the player");

    // The promise carries the result from the simulator's thread back to the test. PoP 2 alone has
    // heard from a peer, so it is the one that serves the active link and sends the packet.
    std::promise<bool> sent;
    boost::asio::post(sim.io,
                      [&] { sent.set_value(sim.simulator.send_player_packet(as_bytes("to the agent"))); });
    EXPECT_TRUE(sent.get_future().get());
    EXPECT_EQ(client.receive(), "to the agent");
}

// The PoP that serves the active link reports the players whose packets it carried.
TEST(SimulatorReportTest, ThePopOfTheActiveLinkReportsThePlayersItCarries) {
    SimConfig config = three_pops();
    config.reports = ReportSettings{.interval_ms = 50, .rtt_ms = 20};
    test::RunningSimulator sim{config, echo_cores()};
    ASSERT_TRUE(sim.start().has_value());
    test::UdpClient agent;
    const udp::endpoint pop = async::udp_endpoint({test::first_test_address(), sim.simulator.port()});
    // Gives the core a peer: until then it serves no active link and has nowhere to send a report.
    agent.send("hello", pop);
    ASSERT_EQ(agent.receive(), "hello");

    const Ipv4Endpoint player{Ipv4Address(10, 99, 0, 2), 41000};
    const ByteBuffer packet =
        packet::build_udp_reply_packet(player, {Ipv4Address(198, 51, 100, 10), 19132}, as_bytes("hi"), 1)
            .value();
    // The packet goes with the job: the test may end before the simulator's thread runs it.
    boost::asio::post(sim.io, [&sim, packet] { sim.simulator.send_player_packet(packet); });

    std::optional<proto::PlayerSample> reported;
    // The player's packet itself also arrives here, and a report may precede it and hold no
    // players. Both are passed over, for up to 50 datagrams; a receive that times out fails the
    // test.
    for (int i = 0; i < 50 && !reported; ++i) {
        const auto datagram = agent.receive();
        ASSERT_TRUE(datagram.has_value());
        const auto message = proto::decode_message(as_bytes(*datagram));
        if (!message || !std::holds_alternative<proto::PlayerReportPart>(*message)) continue;
        for (const proto::PlayerSample& sample : std::get<proto::PlayerReportPart>(*message).samples)
            reported = sample;
    }
    ASSERT_TRUE(reported.has_value());
    EXPECT_EQ(reported->player_ip, player.address);
    EXPECT_EQ(reported->player_port, player.port);
    EXPECT_EQ(reported->via_pop, 1);
    // The configured 20 ms in microseconds, since nothing was measured for this UDP player.
    EXPECT_EQ(reported->value_20_us, 20000u);
}

TEST_F(SimulatorTest, StopSaysGoodbyeToEveryPeer) {
    client.send("hi", pop_endpoint(1));
    EXPECT_EQ(client.receive(), "hi");
    // Returns after the simulator's thread has ended, so the goodbye has been sent by then. The
    // fixture's destructor calls stop again, which does nothing once the thread is joined.
    sim.stop();
    EXPECT_EQ(client.receive(), "bye");
}

TEST(ListServer, ServesTheListAtItsPathAndNothingElse) {
    boost::asio::io_context io;
    int served = 0;
    // Counts its calls, so "list 1" followed by "list 2" shows that the text is made anew for each
    // request that is served.
    ListServer server(io, [&]() -> Result<std::string> { return "list " + std::to_string(++served); });
    ASSERT_TRUE(server.listen(0).has_value());
    std::thread thread([&] { io.run(); });

    namespace http = boost::beast::http;
    // Opens a new connection per request and blocks until the whole response is read.
    const auto get = [&](const std::string& target, http::verb verb = http::verb::get) {
        boost::asio::io_context client_io;
        boost::asio::ip::tcp::socket socket(client_io);
        socket.connect({boost::asio::ip::address_v4::loopback(), server.port()});
        http::request<http::string_body> request(verb, target, 11);
        request.set(http::field::host, "127.0.0.1");
        http::write(socket, request);
        boost::beast::flat_buffer buffer;
        http::response<http::string_body> response;
        http::read(socket, buffer, response);
        return std::pair(response.result_int(), response.body());
    };
    EXPECT_EQ(get("/v1/poplist"), std::pair(200u, std::string("list 1")));
    EXPECT_EQ(get("/v1/poplist"), std::pair(200u, std::string("list 2")));
    EXPECT_EQ(get("/v1/other").first, 404u);
    EXPECT_EQ(get("/v1/poplist", http::verb::post).first, 405u);

    // Closing on the server's own thread avoids a race with its handlers. The join must follow
    // before `server` and `io` are destroyed, and a std::thread destroyed while joinable ends the
    // program.
    boost::asio::post(io, [&] {
        server.close();
        io.stop();
    });
    thread.join();
}

}  // namespace
}  // namespace veskaloom::edgesim
