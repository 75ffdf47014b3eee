// `veskaloom run` as a person runs it, against the edge simulator's PoPs, with the kernel as the
// player behind the simulator's bridge and game servers on 127.0.0.1: starting and serving,
// players over TCP and UDP with their PROXY headers, the other commands against the running
// agent, stopping by signal, failover, refusal and silence, and a long download over a poor path.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <random>

#include "cli/program.hpp"
#include "e2e/edge_run.hpp"
#include "e2e/proxy_echo_servers.hpp"
#include "testkit/child_process.hpp"

namespace veskaloom::test {
namespace {

using namespace std::chrono_literals;

constexpr u16 k_tcp_port = 25565;  // the edge's public ports
constexpr u16 k_udp_port = 27015;
constexpr u16 k_tcp_server = 7001;  // the game servers on 127.0.0.1
constexpr u16 k_udp_server = 7002;

// Tunnel 1 (TCP) and tunnel 2 (UDP) to the echo servers, with PROXY version 2 on both.
StageSettings echo_tunnels(std::string pops = {}) {
    // Tunnels are given twice and must agree by id: to the edge with IP protocol number (6 is TCP,
    // 17 is UDP) and public port, and to the agent as TOML with the local address.
    return {std::move(pops),
            {{1, 6, k_tcp_port, {}}, {2, 17, k_udp_port, {}}},
            "[[tunnel]]\nid = \"1\"\nlocal = \"127.0.0.1:" + std::to_string(k_tcp_server) +
                "\"\nproxy_protocol = \"v2\"\n\n[[tunnel]]\nid = \"2\"\nlocal = \"127.0.0.1:" +
                std::to_string(k_udp_server) + "\"\nproxy_protocol_udp = \"v2\"\n"};
}

std::string pop_table(u16 id, const std::string& more) {
    return "[[pop]]\nid = " + std::to_string(id) + "\naddress = \"127.0.0." + std::to_string(id + 1) +
           "\"\nname = \"PoP " + std::to_string(id) + "\"\n" + more + "\n";
}

// The standard fixes mt19937's output, so a seed gives the same bytes on each run and a failure
// can be repeated. The cast keeps the low 8 bits of each number.
ByteBuffer random_bytes(std::size_t count, u32 seed) {
    std::mt19937 generator(seed);
    ByteBuffer bytes(count);
    for (u8& byte : bytes) byte = static_cast<u8>(generator());
    return bytes;
}

TEST_F(EdgeRun, StartsConnectsAndServesTheServersTheEdgeAssigns) {
    // A slow answer from the PoPs keeps the agent connecting long enough to be seen doing it.
    ProxyEchoServers servers(k_tcp_server, k_udp_server);
    // A fatal failure inside open() returns from open() alone; the macro is what ends the test as
    // well.
    ASSERT_NO_FATAL_FAILURE(open(echo_tunnels(pop_table(1, "to_agent = \"delay=700ms\"") +
                                              pop_table(2, "to_agent = \"delay=700ms\""))));
    EXPECT_NE(stage->agent().log().find("agent started"), std::string::npos);

    std::vector<std::string> states;
    // The condition also records: it appends the state whenever it differs from the last one seen,
    // and skips empty answers. The result of the wait is not checked here, because the check of
    // the last state below reports a timeout together with the agent's log.
    eventually(
        [&] {
            const std::string state = stage->state();
            if (!state.empty() && (states.empty() || states.back() != state)) states.push_back(state);
            return state == "serving";
        },
        40s);
    ASSERT_FALSE(states.empty());
    EXPECT_EQ(states.back(), "serving") << stage->agent().log();
    const auto connecting = std::find(states.begin(), states.end(), "connecting");
    EXPECT_NE(connecting, states.end()) << testing::PrintToString(states);
    // Whatever was seen before the first \"connecting\" has to be \"selecting\". Both selecting,
    // connecting, serving and connecting, serving pass, since an empty range satisfies all_of and
    // polling may miss a short first state.
    EXPECT_TRUE(std::all_of(states.begin(), connecting, [](const std::string& s) {
        return s == "selecting";
    })) << testing::PrintToString(states);
    EXPECT_TRUE(stage->agent().wait_for_log("active link")) << stage->agent().log();

    // The edge's two servers become the agent's tunnels, in the status and in tunnels.toml.
    ASSERT_TRUE(eventually([&] { return stage->status()["tunnels"].size() == 2; }, 10s))
        << stage->status().dump();
    // One copy of the status, so that the checks below read the same snapshot.
    const json::Value tunnels = stage->status()["tunnels"];
    EXPECT_EQ(tunnels[0]["tunnel_id"], 1);
    EXPECT_EQ(tunnels[0]["proto"], "tcp");
    EXPECT_EQ(tunnels[0]["public"], "198.51.100.10:25565");
    EXPECT_EQ(tunnels[0]["local"], "127.0.0.1:7001");
    EXPECT_EQ(tunnels[1]["tunnel_id"], 2);
    EXPECT_EQ(tunnels[1]["proto"], "udp");
    EXPECT_EQ(tunnels[1]["public"], "198.51.100.10:27015");
    // The status showing the tunnels does not prove that the file has been written, so its
    // appearance is waited for separately.
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(stage->state_dir() / "tunnels.toml"); }));
    const std::string cache = read_text(stage->state_dir() / "tunnels.toml");
    EXPECT_NE(cache.find("198.51.100.10:25565"), std::string::npos) << cache;
    EXPECT_NE(cache.find("198.51.100.10:27015"), std::string::npos) << cache;

    const platform::ProgramOutput text = stage->veskaloom({"status"});
    EXPECT_EQ(text.exit_code, 0) << text.err;
    EXPECT_NE(text.out.find("serving"), std::string::npos) << text.out;

    // A second agent on the same runtime folder is refused, and another user may not ask.
    const platform::ProgramOutput second = stage->veskaloom({"run"});
    EXPECT_EQ(second.exit_code, 1);
    EXPECT_EQ(second.err, "veskaloom: another Veskaloom agent is already running with runtime directory " +
                              (stage->dir() / "run").string() +
                              ". Stop it first (or use `veskaloom status`)\n");
    // Exit code and error text come back as one string, so a single comparison covers both.
    EXPECT_EQ(
        error_output_as_user(spare_user_id(0), {program_in(stage->dir().path()), "status", "--runtime-dir",
                                                (stage->dir() / "run").string()}),
        "exit 1: veskaloom: not allowed to ask the running agent; run this as the user who installed or "
        "started it, or as root\n");
}

TEST_F(EdgeRun, PlayersReachTheGameServersOverTcpAndUdpWithTheirOwnAddresses) {
    ProxyEchoServers servers(k_tcp_server, k_udp_server);
    ASSERT_NO_FATAL_FAILURE(open(echo_tunnels()));
    ASSERT_NO_FATAL_FAILURE(wait_until_serving());

    const platform::UniqueFd tcp = tcp_player(k_tcp_port);
    const ByteBuffer sent = random_bytes(256 * 1024, 5);
    // Sending needs a thread of its own: the echo comes back while the data is still going out,
    // and if nobody read it, the buffers in both directions could fill and leave both ends
    // waiting.
    std::thread writer([&] { EXPECT_TRUE(send_all(tcp.get(), sent)); });
    const ByteBuffer echoed = receive_exactly(tcp.get(), sent.size());
    writer.join();
    EXPECT_TRUE(echoed == sent) << echoed.size() << " bytes came back";
    // The player's own end of the socket is the reference: the servers have to report this same
    // address and port, though their connections come from the agent on this machine.
    const Ipv4Endpoint tcp_address = local_endpoint_of(tcp.get());
    EXPECT_EQ(tcp_address.address, EdgeStage::k_player_address);
    EXPECT_TRUE(servers.saw(tcp_address)) << testing::PrintToString(servers.players().size());

    const platform::UniqueFd udp = udp_player(k_udp_port);
    ASSERT_TRUE(udp_echoes(udp.get(), "who is there?"));
    EXPECT_TRUE(servers.saw(local_endpoint_of(udp.get())));

    // Both players in `players`, from another process, with their legs.
    json::Value players;
    ASSERT_TRUE(eventually(
        [&] {
            // Assigned outside the lambda, so that the loop below checks the very answer that met
            // the condition, and a timeout prints the last one.
            players = stage->players();
            return players.is_object() && players["players"].size() == 2;
        },
        15s))
        << players.dump();
    for (const json::Value& player : players["players"]) {
        // The order of the two players is not relied on; the protocol picks the expected address
        // and tunnel.
        const Ipv4Endpoint expected = player["proto"] == "tcp" ? tcp_address : local_endpoint_of(udp.get());
        EXPECT_EQ(player["player"], expected.to_string()) << player.dump();
        EXPECT_EQ(player["tunnel_id"], player["proto"] == "tcp" ? 1 : 2) << player.dump();
        for (const char* leg : {"player", "mesh", "link", "local"})
            EXPECT_TRUE(player["legs"][leg]["state"].is_string()) << player.dump();
    }
    const platform::ProgramOutput text = stage->veskaloom({"players"});
    EXPECT_EQ(text.exit_code, 0) << text.err;
    EXPECT_NE(text.out.find(tcp_address.to_string()), std::string::npos) << text.out;
}

// The parameter is the signal number, so the whole scenario runs once for each way of stopping.
class StopSignal : public EdgeRun, public testing::WithParamInterface<int> {};

TEST_P(StopSignal, ClosesEachLinkKeepsThePlayerHistoryAndLeavesTheFolderToTheNextRun) {
    ProxyEchoServers servers(k_tcp_server, k_udp_server);
    ASSERT_NO_FATAL_FAILURE(open(echo_tunnels()));
    ASSERT_NO_FATAL_FAILURE(wait_until_serving());
    ASSERT_NO_FATAL_FAILURE(wait_for_both_links());
    // A player that the player log takes in: one whose packets span 10 s, at its next look at
    // the flows (every 5 s).
    const platform::UniqueFd udp = udp_player(k_udp_port);
    // Packets leave at about 0, 1, ... 15 s. Their span reaches 10 s at about second 10, and the
    // next look comes at most 5 s later, by about second 15, while the flow is still active. Fewer
    // rounds could end before that look.
    for (int second = 0; second < 16; ++second) {
        ASSERT_TRUE(udp_echoes(udp.get(), "still here"));
        std::this_thread::sleep_for(1s);
    }

    EXPECT_EQ(stage->stop_agent(GetParam()), 0) << stage->agent().log();

    const json::Value counters = stage->counters();
    ASSERT_EQ(counters["pops"].size(), 2u) << counters.dump();
    // Both links were up before the stop, so both PoPs must have counted a close. A missing
    // counter reads as 0 and fails the check with the counters printed.
    for (const json::Value& pop : counters["pops"])
        EXPECT_GE(pop["core"].value("closed_by_agent", 0), 1) << counters.dump();
    const std::string history = read_text(stage->state_dir() / "player-history.txt");
    EXPECT_NE(history.find(EdgeStage::k_player_address.to_string()), std::string::npos) << history;

    // Starts in the same folders; a runtime folder still held by the stopped run would get this
    // one refused as a second agent.
    const Result<void> again = stage->start_agent();
    EXPECT_TRUE(again) << again.error().to_string();
}

// The generator names the cases, since the signal numbers would say little in a test report.
// GoogleTest wants such names unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(Signals, StopSignal, testing::Values(SIGINT, SIGTERM),
                         [](const testing::TestParamInfo<int>& param) {
                             return param.param == SIGINT ? std::string("Interrupt")
                                                          : std::string("Terminate");
                         });

TEST_F(EdgeRun, LosingTheActivePopMovesToTheStandbyAndUdpKeepsFlowing) {
    ProxyEchoServers servers(k_tcp_server, k_udp_server);
    ASSERT_NO_FATAL_FAILURE(open(echo_tunnels()));
    ASSERT_NO_FATAL_FAILURE(wait_until_serving());
    ASSERT_NO_FATAL_FAILURE(wait_for_both_links());
    // Read before the kill, because afterwards the active PoP is the other one or, for a while,
    // none.
    const std::optional<u16> first = active_pop();
    ASSERT_TRUE(first);
    const platform::UniqueFd udp = udp_player(k_udp_port);
    ASSERT_TRUE(udp_echoes(udp.get(), "before"));

    EXPECT_EQ(stage->command("kill " + std::to_string(*first)), "ok");

    json::Value status;
    ASSERT_TRUE(eventually(
        [&] {
            status = stage->status();
            // Waits for an active PoP besides the failover record, so that the echo at the end has
            // a link to go through.
            return status.is_object() && status["last_failover"].is_object() && active_pop().has_value();
        },
        30s))
        << status.dump() << stage->agent().log();
    EXPECT_EQ(status["last_failover"]["from_pop"], *first) << status.dump();
    // The ids are 1 and 2 and add up to 3, so 3 - 1 = 2 and 3 - 2 = 1 give the other PoP.
    EXPECT_EQ(status["last_failover"]["to_pop"], 3 - *first) << status.dump();
    EXPECT_GE(status["failovers"].get<u64>(), 1u);
    EXPECT_NE(stage->agent().log().find("failover: active link moved"), std::string::npos);
    // The same flow, from the same player port, goes on through the other PoP.
    EXPECT_TRUE(udp_echoes(udp.get(), "after", 20));
}

TEST_F(EdgeRun, PopsThatDoNotKnowTheAgentLeaveItUnclaimed) {
    ASSERT_NO_FATAL_FAILURE(
        open(echo_tunnels(pop_table(1, "mode = \"refusing\"") + pop_table(2, "mode = \"refusing\""))));
    EXPECT_TRUE(stage->wait_for_state("unclaimed", 30s)) << stage->status().dump();
    EXPECT_NE(stage->agent().log().find("the PoP does not know this agent's key"), std::string::npos);
}

TEST_F(EdgeRun, WithNoPopAnsweringTheAgentIsIsolated) {
    ASSERT_NO_FATAL_FAILURE(open(echo_tunnels(pop_table(1, "to_agent = \"blackout=on\"") +
                                              pop_table(2, "to_agent = \"blackout=on\""))));
    // Waiting for \"connecting\" first shows that the agent tried the PoPs before it gave itself
    // out as isolated.
    EXPECT_TRUE(stage->wait_for_state("connecting", 20s)) << stage->status().dump();
    EXPECT_TRUE(stage->wait_for_state("isolated", 45s)) << stage->status().dump();
}

// The SHA-256 of what `socket` gives until it ends.
std::string hash_of_stream(int socket, std::size_t& count) {
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    EVP_DigestInit_ex(context, EVP_sha256(), nullptr);
    ByteBuffer buffer(65536);
    // recv returns 0 at the end of the stream and -1 on an error or a timeout, and both end the
    // loop. The hash alone can't tell these apart, so the caller compares `count` too.
    for (ssize_t got; (got = ::recv(socket, buffer.data(), buffer.size(), 0)) > 0;) {
        EVP_DigestUpdate(context, buffer.data(), static_cast<std::size_t>(got));
        // Added to, not set: the caller starts it at 0.
        count += static_cast<std::size_t>(got);
    }
    u8 digest[32];
    EVP_DigestFinal_ex(context, digest, nullptr);
    EVP_MD_CTX_free(context);
    // The length is passed because a digest may contain zero bytes, at which a plain C string
    // would stop.
    return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

TEST_F(EdgeRun, ADownloadOfFiftyMegabytesOverALossyDelayedPathArrivesWhole) {
    // 50 × 1,048,576 = 52,428,800 bytes.
    constexpr std::size_t k_size = 50u << 20;
    const ByteBuffer file = random_bytes(k_size, 11);
    // The handler holds `file` by reference, so `file` is declared first and outlives the server.
    // When the handler returns, its UniqueFd closes the connection, and that gives the player the
    // end of stream that hash_of_stream waits for.
    TcpTestServer download(
        {Ipv4Address(127, 0, 0, 1), k_tcp_server},
        [&](platform::UniqueFd connection, Ipv4Endpoint) { send_all(connection.get(), file); });
    // The local port in the text has to stay equal to k_tcp_server, where the download server
    // listens.
    StageSettings settings{
        {}, {{1, 6, k_tcp_port, {}}}, "[[tunnel]]\nid = \"1\"\nlocal = \"127.0.0.1:7001\"\n"};
    ASSERT_NO_FATAL_FAILURE(open(std::move(settings)));
    ASSERT_NO_FATAL_FAILURE(wait_until_serving());
    // Set after the agent is serving, so that the loss falls on the download and not on the first
    // connection.
    for (const char* pop : {"1", "2"})
        ASSERT_EQ(stage->command(std::string("impair ") + pop + " both loss=2% delay=20ms"), "ok");

    const platform::UniqueFd player = tcp_player(k_tcp_port);
    // A stalled download then ends in a failed recv and a short count, not in a test that hangs.
    set_socket_timeouts(player.get(), 60000);
    std::size_t count = 0;
    const auto started = std::chrono::steady_clock::now();
    const std::string hash = hash_of_stream(player.get(), count);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // The speed is printed but not checked, as it depends on the machine. It counts megabytes of
    // 1e6 bytes: the whole file in 10 s shows as 5.24 MB/s.
    std::printf("50 MB over 2%% loss and 20 ms delay each way: %.1f s, %.2f MB/s\n", seconds,
                static_cast<double>(count) / seconds / 1e6);

    // Checked apart from the hash, so that a cut-off download can be told from one with wrong
    // bytes.
    EXPECT_EQ(count, k_size);
    u8 expected[32];
    unsigned length = 0;
    EVP_Digest(file.data(), file.size(), expected, &length, EVP_sha256(), nullptr);
    EXPECT_EQ(hash, std::string(reinterpret_cast<const char*>(expected), sizeof expected));
}

}  // namespace
}  // namespace veskaloom::test
