// One player's TCP connection through the whole road as a person runs it (the kernel as the
// player behind the edge simulator's TUN bridge and PoP, `veskaloom run` as its own process, the
// game server on 127.0.0.1), each way, beside socat relaying kernel to kernel in the same run:
// three interleaved runs, and the Gbit/s per core of the agent process (user + system time) and
// of the simulator, which plays the PoP and the player's bridge on one thread and is what limits
// the road's own figure. Needs root; prints its figures.

#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "benchkit/road_figures.hpp"
#include "benchkit/serving_stage.hpp"
#include "testkit/player_road.hpp"

namespace {

using namespace veskaloom;
using namespace veskaloom::test;
using namespace veskaloom::bench;

constexpr u16 k_public_port = 25565;
constexpr u16 k_server_port = 7001;
constexpr u16 k_socat_port = 7100;
constexpr std::size_t k_bytes = 500 * 1000 * 1000;
constexpr int k_runs = 3;
const Ipv4Endpoint k_server{Ipv4Address{127, 0, 0, 1}, k_server_port};

// What one direction's runs gave.
struct Direction {
    std::vector<double> road_mb_s;
    std::vector<double> socat_mb_s;
    std::vector<double> agent_per_core;      // Gbit/s per CPU second of the agent
    std::vector<double> simulator_per_core;  // and of the simulator
};

double gbit_per_core(double cpu) { return cpu > 0 ? static_cast<double>(k_bytes) * 8 / 1e9 / cpu : 0; }

// One transfer through the road, with the CPU both processes spent on it.
void measure_road(EdgeStage& stage, Direction& direction,
                  double (*transfer)(Ipv4Endpoint, std::size_t, const Connect&)) {
    const double agent_before = cpu_seconds(stage.agent().pid());
    const double simulator_before = cpu_seconds(stage.simulator_pid());
    direction.road_mb_s.push_back(transfer(k_server, k_bytes, [&] {
        platform::UniqueFd socket = stage.player_socket(SOCK_STREAM);
        pin_congestion(socket.get());
        connect_player(socket.get(), stage.public_endpoint(k_public_port), 15000);
        return socket;
    }));
    direction.agent_per_core.push_back(gbit_per_core(cpu_seconds(stage.agent().pid()) - agent_before));
    direction.simulator_per_core.push_back(
        gbit_per_core(cpu_seconds(stage.simulator_pid()) - simulator_before));
}

void print_direction(const char* name, const Direction& direction) {
    char what[64];
    std::snprintf(what, sizeof what, "TCP %s, one connection", name);
    print_spread_row(what, spread_of(direction.road_mb_s), spread_of(direction.socat_mb_s), "MB/s");
    std::printf("  %s Gbit/s per core: agent %s, simulator %s\n", name,
                spread_text(spread_of(direction.agent_per_core)).c_str(),
                spread_text(spread_of(direction.simulator_per_core)).c_str());
}

// The agent's last "inner MTU" log line: the largest packet it takes inside an envelope.
std::string inner_mtu_line(const std::string& log) {
    const std::size_t at = log.rfind("inner MTU");
    if (at == std::string::npos) return "inner MTU not logged";
    return "the agent's " + log.substr(at, log.find('\n', at) - at);
}

int run() {
    Result<std::unique_ptr<EdgeStage>> opened = open_serving_stage(
        {{}, {{1, 6, k_public_port, {}}}, "[[tunnel]]\nid = \"1\"\nlocal = \"127.0.0.1:7001\"\n"});
    if (!opened) {
        std::fprintf(stderr, "%s\n", opened.error().to_string().c_str());
        return 1;
    }
    EdgeStage& stage = **opened;

    const SocatRelay socat(SOCK_STREAM, k_socat_port, k_server, stage.dir() / "socat.log");
    const Connect through_socat = [&] { return socat.connect(); };
    Direction upload;
    Direction download;
    for (int run = 0; run < k_runs; ++run) {
        measure_road(stage, upload, upload_mb_s);
        upload.socat_mb_s.push_back(upload_mb_s(k_server, k_bytes, through_socat));
        measure_road(stage, download, download_mb_s);
        download.socat_mb_s.push_back(download_mb_s(k_server, k_bytes, through_socat));
    }

    std::printf("one player's TCP connection, %zu MB each way, %d interleaved runs: median (min .. max)\n",
                k_bytes / 1000000, k_runs);
    std::printf(
        "player's TUN MTU 1400 (no offloads): 1400-byte packets in 1428-byte envelopes; %s; kernel "
        "TCP sockets run %s\n",
        inner_mtu_line(stage.agent().log()).c_str(), k_congestion);
    print_header(26);
    print_direction("upload", upload);
    print_direction("download", download);
    return 0;
}

}  // namespace

int main() { return veskaloom::bench::run_as_root(run); }
