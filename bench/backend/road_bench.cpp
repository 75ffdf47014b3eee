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

#include "benchkit/road_figures.hpp"
#include "testkit/local_servers.hpp"
#include "testkit/player_road.hpp"
#include "testkit/temp_dir.hpp"

namespace {

using namespace veskaloom;
using namespace veskaloom::test;
using namespace veskaloom::bench;

// Builds one road with a TCP and a UDP tunnel, sends traffic through it and through a socat relay
// to the same local server ports, and prints the two figures side by side. The steps run in
// sequence: the TCP transfers, the UDP round trips, then idle connections held open while the
// process's resident memory is read before and after. The guard has to hold the TCP target as
// answering before the first transfer, as no server listens at that point. The TCP servers share
// one port, so each is closed before the next one starts.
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

// ---- UDP round trips ------------------------------------------------------------------------

// Keeps k_udp_window 100-byte datagrams in flight to an echo server behind `socket`'s peer and
// counts the answers per second.
double measure_udp(int socket) {
    // A closed loop: 32 datagrams go out first, then each answer releases one more, so the rate
    // follows the round-trip time and not how fast the sender can write. With the 500 ms timeout
    // recv gives up on a silent road, and the loop can then refill the window or notice that the
    // time is over.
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
    // Divides by the time that really passed, since the last recv can run past the three seconds:
    // 150,000 answers in 3.0 s give 50,000 per second.
    return static_cast<double>(answers) / seconds_since(start);
}

// Takes the socket over and hands it back, so it stays open for the caller. Connecting a UDP
// socket sends nothing: it fixes the peer, which lets measure_udp use send and recv without an
// address and keeps datagrams from other senders out.
platform::UniqueFd connected_udp(platform::UniqueFd socket, Ipv4Endpoint to) {
    const sockaddr_in address = socket_address(to);
    ::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
    return socket;
}

// ---- Memory ---------------------------------------------------------------------------------

u64 resident_bytes() {
    // VmRSS is given in kB, so a value of 51200 becomes 51200 * 1024 = 52,428,800 bytes; stoull
    // skips the blanks before the number and stops at the unit. Memory the kernel holds for
    // sockets is not part of it. Without such a line the result is 0.
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6)) * 1024;
    return 0;
}

int run() {
    RoadSettings settings;
    // Tunnel 1 carries TCP (IP protocol 6) and tunnel 2 UDP (17). The numbers 1 and 2 are also the
    // keys of local_settings below, and 1 is the first field of the guard target, so they have to
    // change together.
    settings.tunnels = {{1, 6, k_tcp_port, {}}, {2, 17, k_udp_port, {}}};
    datapath::LocalSetting tcp;
    tcp.target = config::LocalTarget{"127.0.0.1", k_server_port};
    tcp.address = k_loopback;
    settings.local_settings[1] = tcp;
    datapath::LocalSetting udp;
    udp.target = config::LocalTarget{"127.0.0.1", k_echo_port};
    udp.address = k_loopback;
    settings.local_settings[2] = udp;
    // The idle connections are all open at once from the road's player side, so the limit per
    // player is set to 1000, twice the 500 needed.
    settings.limits.max_tcp_per_player = 2 * k_idle_connections;
    auto opened = PlayerRoad::open(std::move(settings));
    if (!opened) {
        std::fprintf(stderr, "cannot build the road: %s\n", opened.error().to_string().c_str());
        return 1;
    }
    PlayerRoad& road = **opened;
    road.agent().with_backend([](backend::l4::L4Backend& backend) {
        // Plays the guard's probe through by hand: the target is checked, the probe requests are
        // taken and an answering outcome is recorded. Otherwise the first SYN would wait for a
        // probe of a port where nothing listens yet. Address and port must match the local setting
        // of tunnel 1.
        const guard::GuardTarget target{1, {k_loopback, k_server_port}, config::ProxyProtocol::off};
        backend.target_guard().check_target_guard(0, target);
        (void)backend.target_guard().take_probe_requests();
        (void)backend.target_guard().record_probe_outcome(0, target, guard::ProbeOutcome::answering);
    });

    TempDir dir;
    const Ipv4Endpoint server{k_loopback, k_server_port};
    // Makes a fresh connection on each call, with the congestion control pinned before the
    // connect. A failed connect is not reported here: the transfer then falls short and its figure
    // is 0.
    const Connect through_road = [&] {
        platform::UniqueFd socket = road.player_socket(SOCK_STREAM);
        pin_congestion(socket.get());
        connect_player(socket.get(), road.public_endpoint(k_tcp_port), 10000);
        return socket;
    };
    const double road_upload = upload_mb_s(server, k_bulk_bytes, through_road);
    const double road_download = download_mb_s(server, k_bulk_bytes, through_road);
    double socat_upload = 0;
    double socat_download = 0;
    {
        const SocatRelay socat(SOCK_STREAM, k_socat_tcp_port, server, dir / "socat-tcp.log");
        const Connect through_socat = [&] { return socat.connect(); };
        socat_upload = upload_mb_s(server, k_bulk_bytes, through_socat);
        socat_download = download_mb_s(server, k_bulk_bytes, through_socat);
    }

    double road_udp = 0;
    double socat_udp = 0;
    {
        // One echo server answers for both the road and the relay, so the two figures differ only
        // in what lies between. The road is measured to the end before socat starts.
        UdpTestServer echo({k_loopback, k_echo_port}, [](ByteView datagram, Ipv4Endpoint) {
            return ByteBuffer(datagram.begin(), datagram.end());
        });
        const platform::UniqueFd player =
            connected_udp(road.player_socket(SOCK_DGRAM), road.public_endpoint(k_udp_port));
        road_udp = measure_udp(player.get());
        const SocatRelay socat(SOCK_DGRAM, k_socat_udp_port, {k_loopback, k_echo_port},
                               dir / "socat-udp.log");
        const platform::UniqueFd client = connected_udp(
            platform::UniqueFd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)), socat.endpoint());
        socat_udp = measure_udp(client.get());
    }

    // Idle players: connected, nothing sent.
    std::vector<platform::UniqueFd> held;
    // Guards held, which the server's handler fills as connections arrive. Both are declared
    // before holder, so they are destroyed after it and outlive the handler that refers to them.
    std::mutex held_mutex;
    TcpTestServer holder({k_loopback, k_server_port}, [&](platform::UniqueFd connection, Ipv4Endpoint) {
        std::lock_guard lock(held_mutex);
        // Moving the connection out keeps it open; left in the parameter it would close when the
        // handler returns.
        held.push_back(std::move(connection));
    });
    std::this_thread::sleep_for(std::chrono::seconds(1));
    // The baseline is read with the road and the holding server already up, so the growth up to
    // the second reading belongs to the connections made in between.
    const u64 before = resident_bytes();
    std::vector<platform::UniqueFd> players;
    for (std::size_t i = 0; i < k_idle_connections; ++i) {
        platform::UniqueFd socket = road.player_socket(SOCK_STREAM);
        if (connect_player(socket.get(), road.public_endpoint(k_tcp_port), 10000) == 0)
            players.push_back(std::move(socket));
    }
    // Gives the connections time to get through to the holder before the second reading.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const u64 after = resident_bytes();
    u64 expected = 0;
    std::size_t connections = 0;
    // The expected cost is summed from the connections the backend really has, so failed connects
    // do not count. With a receive buffer of 64 KiB each, for example, 500 connections would come
    // to 500 * 80 KiB = 40,000 KiB, about 39.1 MiB.
    road.agent().with_backend([&](backend::l4::L4Backend& backend) {
        connections = backend.tcp_connection_count();
        for (const auto& [id, connection] : backend.tcp_connections())
            expected += connection.receive_size + backend::l4::k_initial_send_size;
    });

    std::printf("kernel TCP sockets run %s\n", k_congestion);
    print_header();
    print_row("TCP upload, one connection", road_upload, socat_upload, "MB/s");
    print_row("TCP download, one connection", road_download, socat_download, "MB/s");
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

int main() { return veskaloom::bench::run_as_root(run); }
