// The data path on the whole road (kernel player in a network namespace -> TUN bridge -> PoP ->
// link -> user-space stack -> kernel game server on 127.0.0.1), measured side by side with socat
// doing the same work kernel to kernel: one connection's bulk throughput each way, UDP round
// trips per second through a relay, and the resident memory that 500 idle player connections
// cost. Needs root; prints its figures and never fails a build.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "testkit/local_servers.hpp"
#include "testkit/player_road.hpp"
#include "testkit/spawned_program.hpp"
#include "testkit/temp_dir.hpp"

namespace {

using namespace veskaloom;
using namespace veskaloom::test;
using Clock = std::chrono::steady_clock;

constexpr u16 k_tcp_port = 25565;
constexpr u16 k_udp_port = 27015;
constexpr u16 k_server_port = 25566;
constexpr u16 k_echo_port = 27016;
constexpr u16 k_socat_tcp_port = 25580;
constexpr u16 k_socat_udp_port = 27020;
constexpr std::size_t k_bulk_bytes = 200 * 1000 * 1000;
constexpr std::size_t k_idle_connections = 500;
constexpr std::chrono::seconds k_udp_duration{3};
constexpr std::size_t k_udp_window = 32;
const Ipv4Address k_loopback{127, 0, 0, 1};

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// ---- TCP bulk -------------------------------------------------------------------------------

struct Bulk {
    double upload_mb_s = 0;
    double download_mb_s = 0;
};

void give_bulk(int socket) {
    const ByteBuffer chunk(65536, 0x5a);
    for (std::size_t sent = 0; sent < k_bulk_bytes; sent += chunk.size())
        if (!send_all(socket, chunk)) return;
}

// Reads until k_bulk_bytes came or the stream ended; gives how many came.
std::size_t take_bulk(int socket) {
    ByteBuffer buffer(65536);
    std::size_t got = 0;
    while (got < k_bulk_bytes) {
        const ssize_t read = ::recv(socket, buffer.data(), buffer.size(), 0);
        if (read <= 0) break;
        got += static_cast<std::size_t>(read);
    }
    return got;
}

// Sends k_bulk_bytes to a sink and then takes k_bulk_bytes from a source, each over a fresh
// connection made by `connect`; the game server side is always the kernel on 127.0.0.1.
template <typename Connect>
Bulk measure_bulk(Connect connect) {
    Bulk bulk;
    {
        std::optional<Clock::time_point> start;
        double took = 0;
        TcpTestServer sink({k_loopback, k_server_port}, [&](platform::UniqueFd connection, Ipv4Endpoint) {
            (void)take_bulk(connection.get());
            took = seconds_since(*start);
        });
        platform::UniqueFd player = connect();
        start = Clock::now();
        give_bulk(player.get());
        ::shutdown(player.get(), SHUT_WR);
        (void)receive_exactly(player.get(), 1);
        sink.close();
        bulk.upload_mb_s = static_cast<double>(k_bulk_bytes) / 1e6 / took;
    }
    {
        TcpTestServer source({k_loopback, k_server_port}, [&](platform::UniqueFd connection, Ipv4Endpoint) {
            give_bulk(connection.get());
        });
        platform::UniqueFd player = connect();
        const auto start = Clock::now();
        const std::size_t got = take_bulk(player.get());
        bulk.download_mb_s = static_cast<double>(got) / 1e6 / seconds_since(start);
        source.close();
    }
    return bulk;
}

// ---- UDP round trips ------------------------------------------------------------------------

// Keeps k_udp_window 100-byte datagrams in flight to an echo server behind `socket`'s peer and
// counts the answers per second.
double measure_udp(int socket) {
    set_socket_timeouts(socket, 500);
    const ByteBuffer datagram(100, 0x33);
    for (std::size_t i = 0; i < k_udp_window; ++i) ::send(socket, datagram.data(), datagram.size(), 0);
    std::array<u8, 2048> buffer{};
    u64 answers = 0;
    const auto start = Clock::now();
    while (Clock::now() - start < k_udp_duration) {
        if (::recv(socket, buffer.data(), buffer.size(), 0) > 0) {
            ++answers;
        } else {
            // Lost ones are replaced, so the window stays full.
            for (std::size_t i = 0; i < k_udp_window; ++i)
                ::send(socket, datagram.data(), datagram.size(), 0);
            continue;
        }
        ::send(socket, datagram.data(), datagram.size(), 0);
    }
    return static_cast<double>(answers) / seconds_since(start);
}

platform::UniqueFd connected_udp(platform::UniqueFd socket, Ipv4Endpoint to) {
    const sockaddr_in address = socket_address(to);
    ::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
    return socket;
}

// ---- Memory ---------------------------------------------------------------------------------

u64 resident_bytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6)) * 1024;
    return 0;
}

void print_row(const char* what, double road, double socat, const char* unit) {
    std::printf("%-34s %12.1f %12.1f %8.2fx  %s\n", what, road, socat, road / socat, unit);
}

int run() {
    RoadSettings settings;
    settings.tunnels = {{1, 6, k_tcp_port, {}}, {2, 17, k_udp_port, {}}};
    datapath::LocalSetting tcp;
    tcp.target = config::LocalTarget{"127.0.0.1", k_server_port};
    tcp.address = k_loopback;
    settings.local_settings[1] = tcp;
    datapath::LocalSetting udp;
    udp.target = config::LocalTarget{"127.0.0.1", k_echo_port};
    udp.address = k_loopback;
    settings.local_settings[2] = udp;
    settings.limits.max_tcp_per_player = 2 * k_idle_connections;
    auto opened = PlayerRoad::open(std::move(settings));
    if (!opened) {
        std::fprintf(stderr, "cannot build the road: %s\n", opened.error().to_string().c_str());
        return 1;
    }
    PlayerRoad& road = **opened;
    road.agent().with_backend([](backend::l4::L4Backend& backend) {
        const guard::GuardTarget target{1, {k_loopback, k_server_port}, config::ProxyProtocol::off};
        backend.target_guard().check_target_guard(0, target);
        (void)backend.target_guard().take_probe_requests();
        (void)backend.target_guard().record_probe_outcome(0, target, guard::ProbeOutcome::answering);
    });

    TempDir dir;
    const Bulk road_bulk = measure_bulk([&] {
        platform::UniqueFd socket = road.player_socket(SOCK_STREAM);
        connect_player(socket.get(), road.public_endpoint(k_tcp_port), 10000);
        return socket;
    });
    Bulk socat_bulk;
    {
        SpawnedProgram socat(
            {SOCAT_PROGRAM,
             "TCP4-LISTEN:" + std::to_string(k_socat_tcp_port) + ",bind=127.0.0.1,reuseaddr,fork",
             "TCP4:127.0.0.1:" + std::to_string(k_server_port)},
            dir / "socat-tcp.log");
        wait_for_tcp_listener({k_loopback, k_socat_tcp_port});
        socat_bulk = measure_bulk([&] {
            platform::UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
            connect_player(socket.get(), {k_loopback, k_socat_tcp_port}, 10000);
            return socket;
        });
    }

    double road_udp = 0;
    double socat_udp = 0;
    {
        UdpTestServer echo({k_loopback, k_echo_port}, [](ByteView datagram, Ipv4Endpoint) {
            return ByteBuffer(datagram.begin(), datagram.end());
        });
        const platform::UniqueFd player =
            connected_udp(road.player_socket(SOCK_DGRAM), road.public_endpoint(k_udp_port));
        road_udp = measure_udp(player.get());
        SpawnedProgram socat(
            {SOCAT_PROGRAM, "UDP4-LISTEN:" + std::to_string(k_socat_udp_port) + ",bind=127.0.0.1,reuseaddr",
             "UDP4:127.0.0.1:" + std::to_string(k_echo_port)},
            dir / "socat-udp.log");
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const platform::UniqueFd client =
            connected_udp(platform::UniqueFd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)),
                          {k_loopback, k_socat_udp_port});
        socat_udp = measure_udp(client.get());
    }

    // Idle players: connected, nothing sent.
    std::vector<platform::UniqueFd> held;
    std::mutex held_mutex;
    TcpTestServer holder({k_loopback, k_server_port}, [&](platform::UniqueFd connection, Ipv4Endpoint) {
        std::lock_guard lock(held_mutex);
        held.push_back(std::move(connection));
    });
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const u64 before = resident_bytes();
    std::vector<platform::UniqueFd> players;
    for (std::size_t i = 0; i < k_idle_connections; ++i) {
        platform::UniqueFd socket = road.player_socket(SOCK_STREAM);
        if (connect_player(socket.get(), road.public_endpoint(k_tcp_port), 10000) == 0)
            players.push_back(std::move(socket));
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const u64 after = resident_bytes();
    u64 expected = 0;
    std::size_t connections = 0;
    road.agent().with_backend([&](backend::l4::L4Backend& backend) {
        connections = backend.tcp_connection_count();
        for (const auto& [id, connection] : backend.tcp_connections())
            expected += connection.receive_size + backend::l4::k_initial_send_size;
    });

    std::printf("%-34s %12s %12s %9s\n", "", "whole road", "socat", "ratio");
    print_row("TCP upload, one connection", road_bulk.upload_mb_s, socat_bulk.upload_mb_s, "MB/s");
    print_row("TCP download, one connection", road_bulk.download_mb_s, socat_bulk.download_mb_s, "MB/s");
    print_row("UDP round trips through the relay", road_udp, socat_udp, "per second");
    std::printf(
        "resident memory of %zu idle player connections: %.1f MiB (expected near %.1f MiB: receive "
        "buffer + 16 KiB each)\n",
        connections, static_cast<double>(after - before) / 1048576.0,
        static_cast<double>(expected) / 1048576.0);
    players.clear();
    return 0;
}

}  // namespace

int main() {
    if (::geteuid() != 0) {
        std::fprintf(stderr, "the road benchmark needs root for its network namespaces\n");
        return 0;
    }
    return run();
}
