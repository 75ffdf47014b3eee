// One player's TCP download through the whole road as a person runs it (the kernel as the player
// behind the edge simulator's TUN bridge and PoP, `veskaloom run` as its own process, the game
// server on 127.0.0.1), side by side with socat relaying kernel to kernel in the same run, and
// the CPU time the agent process spends per gigabyte (and the simulator's, which plays the PoP
// on one thread and may be what limits the road). Needs root; prints its figures.

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "e2e/edge_stage.hpp"
#include "testkit/local_servers.hpp"
#include "testkit/player_road.hpp"

namespace {

using namespace veskaloom;
using namespace veskaloom::test;
using Clock = std::chrono::steady_clock;

constexpr u16 k_public_port = 25565;
constexpr u16 k_server_port = 7001;
constexpr u16 k_socat_port = 7100;
constexpr std::size_t k_bytes = 500 * 1000 * 1000;
const Ipv4Address k_loopback{127, 0, 0, 1};

// User plus system CPU seconds the process `pid` has used so far (/proc/PID/stat, fields 14
// and 15, in clock ticks).
double cpu_seconds(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    for (int index = 3; fields >> field && index <= 15; ++index)
        if (index >= 14) ticks += std::stod(field);
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Reads from a fresh connection made by `connect` until k_bytes came: MB/s.
template <typename Connect>
double download(Connect connect) {
    const ByteBuffer chunk(65536, 0x5a);
    TcpTestServer source({k_loopback, k_server_port}, [&](platform::UniqueFd connection, Ipv4Endpoint) {
        for (std::size_t sent = 0; sent < k_bytes; sent += chunk.size())
            if (!send_all(connection.get(), chunk)) return;
    });
    const platform::UniqueFd player = connect();
    set_socket_timeouts(player.get(), 30000);
    ByteBuffer buffer(65536);
    std::size_t got = 0;
    const auto start = Clock::now();
    for (ssize_t read; got < k_bytes && (read = ::recv(player.get(), buffer.data(), buffer.size(), 0)) > 0;)
        got += static_cast<std::size_t>(read);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    source.close();
    return static_cast<double>(got) / 1e6 / seconds;
}

int run() {
    if (Result<void> entered = enter_private_network(); !entered) {
        std::fprintf(stderr, "%s\n", entered.error().to_string().c_str());
        return 1;
    }
    Result<std::unique_ptr<EdgeStage>> opened = EdgeStage::open(
        {{}, {{1, 6, k_public_port, {}}}, "[[tunnel]]\nid = \"1\"\nlocal = \"127.0.0.1:7001\"\n"});
    if (!opened) {
        std::fprintf(stderr, "cannot open the stage: %s\n", opened.error().to_string().c_str());
        return 1;
    }
    EdgeStage& stage = **opened;
    if (Result<void> started = stage.start_agent({"--log-level", "info"}); !started) {
        std::fprintf(stderr, "%s\n", started.error().to_string().c_str());
        return 1;
    }
    if (!stage.wait_for_state("serving", std::chrono::seconds(30))) {
        std::fprintf(stderr, "the agent is not serving\n");
        return 1;
    }
    // The PoP takes the active link once a keepalive has come on it.
    std::this_thread::sleep_for(std::chrono::seconds(3));

    const double cpu_before = cpu_seconds(stage.agent().pid());
    const double simulator_before = cpu_seconds(stage.simulator_pid());
    const double road = download([&] {
        platform::UniqueFd socket = stage.player_socket(SOCK_STREAM);
        connect_player(socket.get(), stage.public_endpoint(k_public_port), 15000);
        return socket;
    });
    const double agent_cpu = cpu_seconds(stage.agent().pid()) - cpu_before;
    const double simulator_cpu = cpu_seconds(stage.simulator_pid()) - simulator_before;

    SpawnedProgram socat(
        {SOCAT_PROGRAM, "TCP4-LISTEN:" + std::to_string(k_socat_port) + ",bind=127.0.0.1,reuseaddr,fork",
         "TCP4:127.0.0.1:" + std::to_string(k_server_port)},
        stage.dir() / "socat.log");
    wait_for_tcp_listener({k_loopback, k_socat_port});
    const double kernel = download([&] {
        platform::UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        connect_player(socket.get(), {k_loopback, k_socat_port}, 10000);
        return socket;
    });

    std::printf("one player's TCP download of %zu MB\n", k_bytes / 1000000);
    std::printf("  through veskaloom run and the edge simulator: %8.1f MB/s\n", road);
    std::printf("  socat, kernel to kernel:                      %8.1f MB/s (%.2fx)\n", kernel,
                road / kernel);
    std::printf("  CPU of the agent process: %.2f s for %zu MB, %.2f s per GB\n", agent_cpu,
                k_bytes / 1000000, agent_cpu / (static_cast<double>(k_bytes) / 1e9));
    std::printf("  CPU of the simulator (PoP and TUN bridge): %.2f s\n", simulator_cpu);
    return 0;
}

}  // namespace

int main() {
    if (::geteuid() != 0) {
        std::fprintf(stderr, "the benchmark needs root for its network namespaces\n");
        return 0;
    }
    return run();
}
