// Real consumers of the PROXY headers at the end of the road: haproxy with accept-proxy (TCP) and
// go-mmproxy (TCP and UDP, which gives the echo servers behind it the player's own address), each
// in front of an echo server and each telling which player the agent named.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "agent/backend/l4/road_fixture.hpp"
#include "testkit/haproxy.hpp"
#include "testkit/temp_dir.hpp"

namespace veskaloom::test {
namespace {

constexpr u16 k_tcp_port = 25565;  // tunnel 1: the consumer's TCP port
constexpr u16 k_udp_port = 27015;  // tunnel 2: the consumer's UDP port
constexpr u16 k_tcp_echo_port = 7001;
constexpr u16 k_udp_echo_port = 7002;
const Ipv4Address k_loopback{127, 0, 0, 1};

// The parameter sets the header for the TCP tunnel only; the UDP tunnel uses v2 in both tests. In
// the tunnel list, 6 and 17 are the IP protocol numbers of TCP and UDP.
RoadSettings consumer_road(config::ProxyProtocol tcp_proxy) {
    RoadSettings settings;
    settings.tunnels = {{1, 6, k_tcp_port, {}}, {2, 17, k_udp_port, {}}};
    datapath::LocalSetting tcp;
    tcp.target = config::LocalTarget{"127.0.0.1", k_tcp_port};
    tcp.address = k_loopback;
    tcp.proxy_protocol = tcp_proxy;
    settings.local_settings[1] = tcp;
    datapath::LocalSetting udp;
    udp.target = config::LocalTarget{"127.0.0.1", k_udp_port};
    udp.address = k_loopback;
    udp.proxy_protocol_udp = config::UdpProxyProtocol::v2;
    settings.local_settings[2] = udp;
    return settings;
}

// Echo servers that note each peer's address.
class EchoServers {
public:
    EchoServers()
        : tcp_({k_loopback, k_tcp_echo_port},
               [this](platform::UniqueFd connection, Ipv4Endpoint peer) {
                   // Noted before anything is echoed, so once a player has its answer, its address
                   // is sure to be in the list.
                   note(peer);
                   std::array<u8, 4096> buffer{};
                   for (;;) {
                       // Zero means the peer closed and a negative value is an error; both end the
                       // handler. Only the bytes received are sent back, not the whole buffer.
                       const ssize_t got = ::recv(connection.get(), buffer.data(), buffer.size(), 0);
                       if (got <= 0 ||
                           !send_all(connection.get(), ByteView(buffer).first(static_cast<std::size_t>(got))))
                           return;
                   }
               }),
          udp_({k_loopback, k_udp_echo_port}, [this](ByteView datagram, Ipv4Endpoint from) {
              note(from);
              return ByteBuffer(datagram.begin(), datagram.end());
          }) {}

    // Gives a copy made under the lock, so callers can search it while the servers go on noting
    // peers.
    std::vector<Ipv4Endpoint> peers() {
        std::lock_guard lock(mutex_);
        return peers_;
    }

private:
    void note(Ipv4Endpoint peer) {
        std::lock_guard lock(mutex_);
        peers_.push_back(peer);
    }

    // The mutex and the list stand before the servers because the handlers use both: they must
    // exist before a server can take a connection and be destroyed after it.
    std::mutex mutex_;
    std::vector<Ipv4Endpoint> peers_;
    TcpTestServer tcp_;
    UdpTestServer udp_;
};

class ConsumerRoad : public RoadTest {
protected:
    // Pings through the TCP tunnel; gives the player's own end of the connection.
    Ipv4Endpoint ping_over_tcp() {
        // The connection closes when this function returns, so the player's endpoint is read while
        // the socket is still open. EXPECT is used because ASSERT cannot return from a function
        // that gives a value.
        platform::UniqueFd player = connected_player(k_tcp_port);
        EXPECT_TRUE(send_all(player.get(), as_bytes("ping")));
        EXPECT_EQ(as_text(receive_exactly(player.get(), 4)), "ping");
        return local_endpoint_of(player.get());
    }

    TempDir dir;
};

TEST_F(ConsumerRoad, HaproxyWithAcceptProxyLogsThePlayerOfEitherHeader) {
    if (!std::filesystem::exists(HAPROXY_PROGRAM)) GTEST_SKIP() << "haproxy is not installed (scripts/setup)";
    ASSERT_NO_FATAL_FAILURE(open(consumer_road(config::ProxyProtocol::v1)));
    EchoServers echo;
    // One haproxy serves both rounds, as accept-proxy takes either header version. The agent's
    // setting is the only thing that changes between them.
    SpawnedProgram haproxy = start_haproxy(dir, HAPROXY_PROGRAM, k_tcp_port, k_tcp_echo_port);
    ASSERT_TRUE(haproxy.running());
    ASSERT_TRUE(wait_for_tcp_listener({k_loopback, k_tcp_port})) << haproxy.log();
    for (const config::ProxyProtocol proxy : {config::ProxyProtocol::v1, config::ProxyProtocol::v2}) {
        SCOPED_TRACE(static_cast<int>(proxy));
        // Changes tunnel 1 in the running agent through a copy of its setting, so the target and
        // address stay the same.
        road->agent().with_backend([proxy](L4Backend& backend) {
            datapath::LocalSetting setting = *backend.tunnel_table().local_setting(1);
            setting.proxy_protocol = proxy;
            backend.tunnel_table().set_local_setting(1, setting);
        });
        // The PROXY setting is part of a guard target, so v1 and v2 count as different targets and
        // this is needed in each round, before the player connects.
        trust_target({1, {k_loopback, k_tcp_port}, proxy});
        const Ipv4Endpoint player = ping_over_tcp();
        EXPECT_EQ(player.address, PlayerRoad::k_player_address);
        // Looks for address and port together, so the line of the other round's connection cannot
        // match. The log may be written after the echo arrives, hence the wait.
        EXPECT_TRUE(haproxy.wait_for_log("player " + player.to_string())) << haproxy.log();
    }
}

TEST_F(ConsumerRoad, GoMmproxyGivesTheGameServerThePlayersOwnAddressOverTcpAndUdp) {
    if (!std::filesystem::exists(GO_MMPROXY_PROGRAM))
        GTEST_SKIP() << "go-mmproxy is not installed (scripts/setup)";
    ASSERT_NO_FATAL_FAILURE(open(consumer_road(config::ProxyProtocol::v2)));
    // go-mmproxy answers from the player's address; the answers to it are taken back in here.
    ASSERT_EQ(std::system("ip rule add from 127.0.0.1/8 iif lo table 123 && "
                          "ip route add local 0.0.0.0/0 dev lo table 123"),
              0);
    EchoServers echo;
    const std::string tcp_listen = "127.0.0.1:" + std::to_string(k_tcp_port);
    const std::string udp_listen = "127.0.0.1:" + std::to_string(k_udp_port);
    // Each protocol needs its own go-mmproxy process, with its own log. Each listens on the port
    // the agent sends to and passes traffic on to the echo server's port.
    SpawnedProgram tcp_proxy({GO_MMPROXY_PROGRAM, "-p", "tcp", "-v", "2", "-l", tcp_listen, "-4",
                              "127.0.0.1:" + std::to_string(k_tcp_echo_port)},
                             dir / "go-mmproxy-tcp.log");
    SpawnedProgram udp_proxy({GO_MMPROXY_PROGRAM, "-p", "udp", "-v", "2", "-l", udp_listen, "-4",
                              "127.0.0.1:" + std::to_string(k_udp_echo_port)},
                             dir / "go-mmproxy-udp.log");
    ASSERT_TRUE(tcp_proxy.running() && udp_proxy.running());
    // A running process may not have opened its port yet, and a UDP port cannot be tried by
    // connecting, so the log tells when both are ready.
    ASSERT_TRUE(tcp_proxy.wait_for_log("listening") && udp_proxy.wait_for_log("listening"))
        << tcp_proxy.log() << udp_proxy.log();
    // Only the TCP tunnel is named, as UDP flows do not wait for the guard.
    trust_target({1, {k_loopback, k_tcp_port}, config::ProxyProtocol::v2});

    const Ipv4Endpoint tcp_player = ping_over_tcp();
    UdpPlayer udp_player(*road, k_udp_port);
    udp_player.send(as_bytes("ping"));
    const std::optional<ByteBuffer> echoed = udp_player.receive();
    ASSERT_TRUE(echoed);
    EXPECT_EQ(as_text(*echoed), "ping");
    const Ipv4Endpoint udp_player_end = local_endpoint_of(udp_player.socket.get());

    const std::vector<Ipv4Endpoint> peers = echo.peers();
    // Compares address and port with the player's own end. Without the player's address restored,
    // the echo server would have seen a loopback peer.
    EXPECT_NE(std::find(peers.begin(), peers.end(), tcp_player), peers.end());
    EXPECT_NE(std::find(peers.begin(), peers.end(), udp_player_end), peers.end());
    // The proxies' logs must name the player too, which shows that they read the address from the
    // agent's header.
    EXPECT_NE(tcp_proxy.log().find(PlayerRoad::k_player_address.to_string()), std::string::npos)
        << tcp_proxy.log();
    EXPECT_NE(udp_proxy.log().find(PlayerRoad::k_player_address.to_string()), std::string::npos)
        << udp_proxy.log();
}

}  // namespace
}  // namespace veskaloom::test
