// The agent runtime end to end against simulated PoPs over real UDP on loopback, asked over its
// real status socket.

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <functional>
#include <future>
#include <thread>

#include "agent/backend/l4/data_path_world.hpp"
#include "agent/poplist/pop_cache.hpp"
#include "agent/poplist/pop_list_file.hpp"
#include "agent/runtime/agent_start.hpp"
#include "agent/runtime/running_agent.hpp"
#include "edgesim/sim/list_server.hpp"
#include "edgesim/sim/list_text.hpp"
#include "testkit/log_capture.hpp"
#include "testkit/temp_dir.hpp"

namespace veskaloom::runtime {
namespace {

using namespace std::chrono_literals;
using test::RunningAgent;
using test::simulated_pops;

// The pop argument is a position from 0, while PoP ids start at 1. Both it and the name must
// exist, because reading a missing key of a const json is undefined.
u64 pop_counter(const nlohmann::json& counters, std::size_t pop, const char* name) {
    return counters["pops"][pop]["core"][name].get<u64>();
}

// Compares whole lines, so the level and the target in front of the message must match too.
bool logged(const std::vector<std::string>& lines, std::string_view line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Of three PoPs the agent links to two and lists the remaining one under others. The app page's
// state file holds the process id while the agent serves and null once it has stopped.
TEST(AgentMain, ComesUpServingThroughTheSimulatedPops) {
    RunningAgent agent(simulated_pops(3));
    agent.run();
    ASSERT_TRUE(agent.reaches_state("serving"));
    const std::optional<documents::Status> status = agent.status();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->links.size(), 2u);
    EXPECT_EQ(status->others.size(), 1u);
    EXPECT_EQ(status->account, "tester");
    // The agent runs on a thread of the test process, so its pid is the test's own.
    EXPECT_EQ(status->pid, static_cast<u32>(::getpid()));
    EXPECT_TRUE(agent.ask("players"));
    // The app page runs: each "open" is a new one-time link.
    const std::optional<std::string> link = agent.ask("open");
    ASSERT_TRUE(link);
    EXPECT_TRUE(link->starts_with("http://127.0.0.1:")) << *link;
    EXPECT_NE(link->find("/#ticket="), std::string::npos) << *link;
    // Asking again must give a different link, as a ticket is not handed out twice.
    EXPECT_NE(agent.ask("open"), link);
    const std::string serving = veskaloom::test::read_text(agent.paths.state_dir / "local-ui.json");
    EXPECT_NE(serving.find("\"pid\": " + std::to_string(::getpid())), std::string::npos) << serving;
    EXPECT_TRUE(agent.stop());
    const std::string stopped = veskaloom::test::read_text(agent.paths.state_dir / "local-ui.json");
    EXPECT_NE(stopped.find("\"pid\": null"), std::string::npos) << stopped;
}

TEST(AgentMain, WithoutTheAppPageOpenAnswersNothing) {
    RunningAgent agent(simulated_pops(1));
    // Settings have to be changed before run, which starts the agent with them.
    agent.config.local_ui.enabled = false;
    agent.run();
    // Waiting for "serving" first means the file checked below is absent because the page is off,
    // not because the agent is still starting.
    ASSERT_TRUE(agent.reaches_state("serving"));
    EXPECT_EQ(agent.ask("open"), "");
    EXPECT_FALSE(std::filesystem::exists(agent.paths.state_dir / "local-ui.json"));
    EXPECT_TRUE(agent.stop());
}

TEST(AgentMain, TheEdgesServerListBecomesTunnelsAndTheirCache) {
    veskaloom::test::LogCapture& log = veskaloom::test::LogCapture::instance();
    RunningAgent agent(
        simulated_pops(2, {{.id = 7, .public_address = Ipv4Address(198, 51, 100, 10), .port = 25565}}));
    agent.run();
    // The server list comes from the edge over the link, so the tunnel may appear some time after
    // the start and has to be waited for.
    ASSERT_TRUE(
        agent.status_reaches([](const documents::Status& status) { return status.tunnels.size() == 1; }));
    const documents::Status status = *agent.status();
    EXPECT_EQ(status.tunnels[0].tunnel_id, 7u);
    EXPECT_EQ(status.tunnels[0].public_address, "198.51.100.10:25565");
    // The tunnel is also written to the state directory, where this reads it back.
    EXPECT_NE(veskaloom::test::read_text(agent.paths.state_dir / "tunnels.toml").find("tunnel_id = 7"),
              std::string::npos);
    EXPECT_TRUE(agent.stop());
    // No local target is configured for this tunnel, so the logged one is loopback with the public
    // port, 25565.
    EXPECT_TRUE(logged(log.take(),
                       "INFO veskaloom_agent::runtime: tunnel tcp 198.51.100.10:25565 -> 127.0.0.1:25565"));
}

TEST(AgentMain, APlayersDatagramReachesTheGameServerAndItsAnswerComesBack) {
    // The game server: a UDP echo on 127.0.0.1.
    boost::asio::io_context io;
    // Port 0 lets the system pick a free port, which the tunnel's configured target below then
    // reads back.
    boost::asio::ip::udp::socket game(io, {boost::asio::ip::address_v4::loopback(), 0});
    // Echoes a single datagram to whoever sent it and ends, so the join below returns once the
    // ping has been answered.
    std::thread echo([&] {
        std::array<char, 2048> buffer;
        boost::asio::ip::udp::endpoint player;
        const std::size_t size = game.receive_from(boost::asio::buffer(buffer), player);
        game.send_to(boost::asio::buffer(buffer.data(), size), player);
    });
    RunningAgent agent(simulated_pops(2, {{.id = 9,
                                           .public_address = Ipv4Address(198, 51, 100, 10),
                                           .protocol = proto::k_ip_protocol_udp,
                                           .port = 30000}}));
    // The entry's "9" ties it to the tunnel with id 9 from the simulated list and points that
    // tunnel at the echo socket.
    agent.config.tunnel.push_back(
        {"9", "127.0.0.1:" + std::to_string(game.local_endpoint().port()), {}, {}, std::nullopt});
    std::promise<ByteBuffer> answered;
    // Handlers are set on the simulator's own thread, and before the agent runs, so the answer
    // cannot arrive ahead of its handler. The promise takes one value, which fits the single ping
    // sent.
    agent.on_simulator([&] {
        agent.sim.simulator.on_player_packet(
            [&](ByteView packet) { answered.set_value(ByteBuffer(packet.begin(), packet.end())); });
        return true;
    });
    agent.run();
    ASSERT_TRUE(
        agent.status_reaches([](const documents::Status& status) { return status.tunnels.size() == 1; }));

    const Ipv4Endpoint player{Ipv4Address(203, 0, 113, 7), 5555};
    const Ipv4Endpoint server{Ipv4Address(198, 51, 100, 10), 30000};
    const ByteBuffer datagram = backend::l4::test::udp_packet(player, server, as_bytes("ping"));
    // Puts the packet into the simulator as if the player had sent it to the public address; from
    // there it takes the real path through the link to the agent.
    EXPECT_TRUE(agent.on_simulator([&] { return agent.sim.simulator.send_player_packet(datagram); }));
    std::future<ByteBuffer> answer = answered.get_future();
    ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
    echo.join();
    // The game server's answer, from the address the player wrote to (the IPv4 identification
    // and header checksum aside).
    const ByteBuffer reply = answer.get();
    // Player and server trade places: the answer must carry the public address as its source, not
    // the loopback address of the echo socket.
    const ByteBuffer expected = backend::l4::test::udp_packet(server, player, as_bytes("ping"));
    ASSERT_EQ(reply.size(), expected.size());
    // Byte 12 is where the IPv4 source address starts. The identification (bytes 4 and 5) and the
    // checksum (bytes 10 and 11) lie before it, so addresses, ports and payload are all compared.
    EXPECT_TRUE(std::equal(reply.begin() + 12, reply.end(), expected.begin() + 12));
    const documents::Status status = *agent.status();
    EXPECT_EQ(status.players, 1u);
    EXPECT_EQ(status.flows, 1u);
    EXPECT_TRUE(agent.stop());
}

// The active PoP is not known in advance, so the test finds it by its role in the status and then
// kills that one. The log is emptied just before, so the failover line checked at the end must
// come from this switch.
TEST(AgentMain, KillingTheActivePopSwitchesLocation) {
    veskaloom::test::LogCapture& log = veskaloom::test::LogCapture::instance();
    RunningAgent agent(simulated_pops(3));
    agent.run();
    ASSERT_TRUE(agent.reaches_state("serving"));
    const documents::Status before = *agent.status();
    std::optional<u16> active;
    for (const documents::LinkView& link : before.links)
        if (link.role == "active") active = link.pop;
    ASSERT_TRUE(active);
    (void)log.take();
    EXPECT_EQ(agent.sim.command("kill " + std::to_string(*active)), "ok");
    ASSERT_TRUE(agent.status_reaches(
        [&](const documents::Status& status) {
            // "serving" alone could still be the state from before the kill, so the recorded
            // failover must also name the killed PoP as its origin.
            return status.state == "serving" && status.last_failover &&
                   status.last_failover->from_pop == active;
        },
        60s));
    // At least one, since a further switch during the wait would be no error here.
    EXPECT_GE(agent.status()->failovers, 1u);
    EXPECT_TRUE(logged(log.take(), "WARN veskaloom_agent::runtime: failover: active link moved"));
    EXPECT_TRUE(agent.stop());
}

TEST(AgentMain, EveryPopRefusingTheAgentLeavesItUnclaimed) {
    RunningAgent agent(simulated_pops(2));
    // Set before the agent starts and for both PoPs, so it never meets one that accepts it.
    for (int id = 1; id <= 2; ++id)
        EXPECT_EQ(agent.sim.command("mode " + std::to_string(id) + " refusing"), "ok");
    agent.run();
    EXPECT_TRUE(agent.reaches_state("unclaimed"));
    EXPECT_TRUE(agent.stop());
}

TEST(AgentMain, NoPopAnsweringIsolatesAfterItsTime) {
    RunningAgent agent(simulated_pops(2));
    for (int id = 1; id <= 2; ++id)
        EXPECT_EQ(agent.sim.command("silence " + std::to_string(id) + " on"), "ok");
    // Taken before the start, so the measured time includes the whole startup and the lower bound
    // of 29 s below cannot fail because of a late clock.
    const auto started = std::chrono::steady_clock::now();
    agent.run();
    EXPECT_TRUE(agent.reaches_state("connecting", 10s));
    // Silence is first reported as "connecting"; the agent gives up on its PoPs only after about
    // half a minute, hence the longer wait.
    ASSERT_TRUE(agent.reaches_state("isolated", 60s));
    EXPECT_GE(std::chrono::steady_clock::now() - started, 29s);
    EXPECT_TRUE(agent.stop());
}

TEST(AgentMain, ShutdownSavesThePlayerLogThenClosesEveryLink) {
    RunningAgent agent(simulated_pops(2));
    // An eight-day-old visit is pruned at load, so the log has changed and is saved at the stop.
    const u64 now_s = static_cast<u64>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
    const std::filesystem::path history = agent.paths.state_dir / "player-history.txt";
    // Each line holds a tunnel id, an address and the start and end of a visit in seconds. The
    // first visit ended 8 days ago and is dropped; the second ended an hour ago and stays.
    veskaloom::test::write_text(history, "7 10.0.0.9 " + std::to_string(now_s - 9 * 86400) + " " +
                                             std::to_string(now_s - 8 * 86400) + "\n" + "7 10.0.0.8 " +
                                             std::to_string(now_s - 4000) + " " +
                                             std::to_string(now_s - 3600) + "\n");
    const std::string saved =
        "7 10.0.0.8 " + std::to_string(now_s - 4000) + " " + std::to_string(now_s - 3600) + "\n";
    // Adds up the Closes that both PoPs received: above 0 marks the first one, and 2 means each
    // link was closed.
    const auto closes = [](const nlohmann::json& counters) {
        return pop_counter(counters, 0, "closed_by_agent") + pop_counter(counters, 1, "closed_by_agent");
    };
    agent.run();
    // Both links up, so that each has a Close to send: serving needs only the active one.
    ASSERT_TRUE(agent.status_reaches([](const documents::Status& status) {
        return status.state == "serving" &&
               std::count_if(status.links.begin(), status.links.end(),
                             [](const documents::LinkView& link) { return link.state == "up"; }) == 2;
    }));
    // The history file as it is right after the simulator took the first Close: a check that
    // runs on the simulator's thread between its other work until then.
    std::promise<std::string> at_first_close;
    // Bounds the watch, so the promise gets a value even if no Close comes and the get below
    // cannot wait forever.
    const auto give_up = std::chrono::steady_clock::now() + 20s;
    // Posts itself again until it has set the promise, giving the simulator's other work a turn in
    // between. It holds references to locals of this test, which stay alive because the get below
    // waits for the last pass.
    std::function<void()> watch = [&] {
        if (closes(agent.sim.simulator.counters()) > 0)
            at_first_close.set_value(veskaloom::test::read_text(history));
        else if (std::chrono::steady_clock::now() > give_up)
            at_first_close.set_value("no Close");
        else
            boost::asio::post(agent.sim.io, watch);
    };
    boost::asio::post(agent.sim.io, watch);
    EXPECT_TRUE(agent.stop());
    // The file must already be pruned when the first Close arrives, which shows that saving comes
    // before closing the links.
    EXPECT_EQ(at_first_close.get_future().get(), saved);
    EXPECT_EQ(veskaloom::test::read_text(history), saved);
    // The Closes travel over UDP and may be counted a little after the agent has ended, so the
    // total is waited for.
    EXPECT_TRUE(edgesim::test::eventually([&] { return closes(agent.sim.counters()) == 2; }));
}

TEST(AgentMain, DroppingTheHostsStopSenderStopsTheAgent) {
    RunningAgent agent(simulated_pops(1));
    agent.run();
    ASSERT_TRUE(agent.reaches_state("serving"));
    // Destroys the sender without sending a stop; the agent must take the closed channel as a
    // request to end.
    agent.stop_signal.reset();
    // The agent's thread sets ended, so it is joined before the result is read.
    agent.thread.join();
    ASSERT_TRUE(agent.ended);
    EXPECT_TRUE(*agent.ended);
    EXPECT_FALSE(agent.status()) << "the status socket went with the agent";
}

TEST(AgentMain, AStatusSocketServedByAnotherAgentStopsTheStart) {
    RunningAgent first(simulated_pops(1));
    first.run();
    ASSERT_TRUE(first.reaches_state("serving"));
    // Built from the first agent's record, so both use the same paths and therefore the same
    // status socket.
    AgentStart second = first.start_record();
    // Runs on the test's own thread, which works only because the start fails and the call
    // returns.
    Result<void> ended = run_agent_runtime(std::move(second));
    ASSERT_FALSE(ended);
    EXPECT_TRUE(ended.error().to_string().starts_with("cannot create the status socket: "))
        << ended.error().to_string();
    // The failed second start must not have disturbed the agent that holds the socket.
    EXPECT_TRUE(first.stop());
}

// The PoP list over HTTP, as the simulator serves it, and the agent started from its first serial.
class PopListRefresh : public testing::Test {
protected:
    void SetUp() override {
        // The list is signed from the simulator's current state by this callback, so a PoP added
        // later shows up in what the server hands out.
        list_server.emplace(agent.sim.io, [this]() -> Result<std::string> {
            return edgesim::signed_pop_list_text(agent.sim.simulator.list(), k_seed);
        });
        ASSERT_TRUE(agent.on_simulator([this] { return list_server->listen(0).has_value(); }));
        // The port is known only after listen(0) has succeeded, so the URL is put together here.
        url =
            "http://127.0.0.1:" + std::to_string(list_server->port()) + std::string(edgesim::k_pop_list_path);
        // Derived from the same seed that signs the list, so the agent's signature check accepts
        // it.
        const std::string key_text = edgesim::list_public_key_text(k_seed);
        keys = poplist::parse_trusted_pop_list_keys(std::span(&key_text, 1)).release_value();
    }
    void TearDown() override {
        (void)agent.stop();
        // The agent is stopped first, as it may still fetch from this server; the close then runs
        // on the simulator's thread, where the server works.
        agent.on_simulator([this] {
            list_server->close();
            return true;
        });
    }

    AgentStart start_from_list() {
        const std::string text =
            agent
                .on_simulator(
                    [this] { return edgesim::signed_pop_list_text(agent.sim.simulator.list(), k_seed); })
                .release_value();
        poplist::LoadedPopList loaded =
            poplist::decode_pop_list(as_bytes(text), url, keys, false).release_value();
        // The table is built from loaded before the next line moves it into the record; the other
        // way round it would read a moved-from list.
        AgentStart start = agent.start_record(linkmgr::make_pop_table(loaded.list, loaded.ports));
        start.pop_list = std::move(loaded);
        start.trusted_keys = keys;
        // The one mirror is the test's own server, so a refresh gets its list from the simulator.
        start.config.poplist.mirrors = {url};
        return start;
    }

    static constexpr u64 k_seed = 7;
    // Every PoP on the list's default port, as a signed list names none.
    RunningAgent agent{[] {
        edgesim::SimConfig config = simulated_pops(2);
        config.port = linkmgr::k_default_pop_port;
        return config;
    }()};
    // Empty until SetUp, because it needs the simulator's io. Declared after agent, so it is
    // destroyed before the io it uses.
    std::optional<edgesim::ListServer> list_server;
    std::string url;
    std::vector<poplist::Ed25519PublicKey> keys;
};

TEST_F(PopListRefresh, AtItsTimeTheNewerListIsTakenCachedAndFollowed) {
    veskaloom::test::LogCapture& log = veskaloom::test::LogCapture::instance();
    agent.run(start_from_list());
    ASSERT_TRUE(agent.reaches_state("serving"));
    EXPECT_EQ(agent.status()->pop_list->serial, 1u);
    // Two past the first test address, for the third PoP beside the two already simulated.
    const std::string address = Ipv4Address(edgesim::test::first_test_address().to_u32() + 2).to_string();
    // Adding a PoP raises the list's serial from 1 to 2, and that is what makes the agent see it
    // as newer.
    EXPECT_EQ(agent.sim.command("add 3 " + address + " name=Third"), "ok");
    (void)log.take();

    // The first refresh comes a minute after the start.
    ASSERT_TRUE(agent.status_reaches(
        [](const documents::Status& status) { return status.pop_list && status.pop_list->serial == 2; },
        90s));
    const documents::Status status = *agent.status();
    EXPECT_EQ(status.pop_list->source, url);
    EXPECT_TRUE(status.pop_list->is_signed);
    // Two links and one other make 3, so the added PoP has reached the link manager and not just
    // the list's details.
    EXPECT_EQ(status.links.size() + status.others.size(), 3u) << "the link manager follows the new table";
    EXPECT_TRUE(logged(log.take(), "INFO veskaloom_agent::runtime: newer PoP list accepted"));
    // Read back from the state directory with the same keys, which shows that the accepted list
    // was also stored on disk.
    const std::optional<poplist::CachedPopList> cached = poplist::load_pop_cache(agent.paths.state_dir, keys);
    ASSERT_TRUE(cached);
    EXPECT_EQ(cached->loaded.list.serial, 2u);
}

}  // namespace
}  // namespace veskaloom::runtime
