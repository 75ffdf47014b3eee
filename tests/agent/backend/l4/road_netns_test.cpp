// The data path at the end of the real road: the kernel's TCP and UDP as the player in a network
// namespace of its own, its packets over the edge simulator's TUN bridge and PoP, a real link,
// and game servers on 127.0.0.1.

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <chrono>
#include <cstdlib>

#include "agent/backend/l4/road_fixture.hpp"
#include "agent/datapath/proxy_header.hpp"
#include "base/random.hpp"
#include "testkit/log_capture.hpp"

namespace veskaloom::test {
namespace {

using Clock = std::chrono::steady_clock;
using datapath::PlayerDropReason;

// The IP protocol numbers of TCP and UDP.
constexpr u8 k_tcp = 6;
constexpr u8 k_udp = 17;
constexpr u16 k_tcp_port = 25565;      // tunnel 1
constexpr u16 k_udp_port = 27015;      // tunnel 2, PROXY v2
constexpr u16 k_idle_port = 27016;     // tunnel 3, one second of idle time
constexpr u16 k_bedrock_port = 19132;  // tunnel 4, Minecraft: Bedrock
const Ipv4Address k_loopback{127, 0, 0, 1};

// The target has the same port as the tunnel's public side, so one constant serves both the player
// and the test server.
datapath::LocalSetting local_setting(u16 port) {
    datapath::LocalSetting setting;
    setting.target = config::LocalTarget{"127.0.0.1", port};
    setting.address = k_loopback;
    return setting;
}

// Tunnel 4 gets no local setting here, so its target comes from the profile until a test sets one.
RoadSettings road_settings(config::ProxyProtocol tcp_proxy = config::ProxyProtocol::off) {
    RoadSettings settings;
    settings.tunnels = {{1, k_tcp, k_tcp_port, {}},
                        {2, k_udp, k_udp_port, {}},
                        {3, k_udp, k_idle_port, {}},
                        {4, k_udp, k_bedrock_port, "minecraft-bedrock"}};
    // The settings are keyed by tunnel id, not by position in the list above.
    settings.local_settings[1] = local_setting(k_tcp_port);
    settings.local_settings[1].proxy_protocol = tcp_proxy;
    settings.local_settings[2] = local_setting(k_udp_port);
    settings.local_settings[2].proxy_protocol_udp = config::UdpProxyProtocol::v2;
    settings.local_settings[3] = local_setting(k_idle_port);
    // Short enough for a test to see a flow expire within its five seconds of waiting.
    settings.local_settings[3].udp_idle_ms = 1000;
    return settings;
}

// Comparing digests keeps a failure message to 64 characters where the data itself may be 100 MB.
std::string sha256(ByteView bytes) {
    std::array<u8, 32> digest{};
    EVP_Digest(bytes.data(), bytes.size(), digest.data(), nullptr, EVP_sha256(), nullptr);
    return to_hex(digest);
}

// The same seed gives the same bytes; a test with two directions uses two seeds, so data sent back
// the wrong way would not match.
ByteBuffer random_bytes(std::size_t size, u64 seed) {
    ByteBuffer bytes(size);
    SeededRandom random(seed);
    (void)random.fill(bytes);
    return bytes;
}

class DataPathRoad : public RoadTest {
protected:
    // The road with this file's tunnels; the guard trusts the TCP target.
    void open_road(RoadSettings settings = road_settings()) {
        // Read before the move below, which gives the settings away.
        const config::ProxyProtocol proxy = settings.local_settings[1].proxy_protocol;
        ASSERT_NO_FATAL_FAILURE(open(std::move(settings)));
        // The trusted target names the tunnel, the address and the proxy mode, so all three are
        // taken from what the road was opened with.
        trust_target({1, {k_loopback, k_tcp_port}, proxy});
    }
    platform::UniqueFd tcp_player() { return connected_player(k_tcp_port); }
};

// A game server on the TCP target whose accept queue stays full for `delay`: the agent's SYNs go
// unanswered until it takes the connection that fills the queue.
class SlowServer {
public:
    // Linux lets a queue of backlog 0 hold one connection, which the filler takes at once; later
    // SYNs are dropped until the thread accepts it. The thread starts last because it uses the
    // listener.
    explicit SlowServer(std::chrono::milliseconds delay)
        : listener_(bound_socket(SOCK_STREAM, {k_loopback, k_tcp_port})),
          filler_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        ::listen(listener_.get(), 0);
        const sockaddr_in server = socket_address({k_loopback, k_tcp_port});
        EXPECT_EQ(::connect(filler_.get(), reinterpret_cast<const sockaddr*>(&server), sizeof server), 0);
        thread_ = std::thread([this, delay] {
            std::this_thread::sleep_for(delay);
            taken_.reset(::accept(listener_.get(), nullptr, nullptr));
        });
    }
    // A thread still joinable at its destruction ends the program, and the listener has to stay
    // open until the thread has accepted.
    ~SlowServer() {
        if (thread_.joinable()) thread_.join();
    }

    // The connection queued behind the one that filled the queue.
    platform::UniqueFd accept_next() {
        // Once the thread is done the filler has left the queue, so this accept gets the next
        // connection and not the filler. It blocks until there is one.
        if (thread_.joinable()) thread_.join();
        return platform::UniqueFd(::accept(listener_.get(), nullptr, nullptr));
    }

private:
    platform::UniqueFd listener_;
    platform::UniqueFd filler_;
    // Keeps the accepted filler connection open as long as the server lives.
    platform::UniqueFd taken_;
    std::thread thread_;
};

// ---- TCP ------------------------------------------------------------------------------------

TEST_F(DataPathRoad, ThePlayersConnectCompletesOnlyOnceTheGameServerHasTakenTheConnection) {
    open_road();
    // Taken before the server starts its delay, so the measured time includes all of the 1500 ms.
    const auto start = Clock::now();
    SlowServer server(std::chrono::milliseconds(1500));
    platform::UniqueFd player = road->player_socket(SOCK_STREAM);
    EXPECT_EQ(connect_player(player.get(), road->public_endpoint(k_tcp_port), 8000), 0);
    // A connect answered before the game server took the connection would finish far earlier; the
    // bound leaves 100 ms of slack.
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(1400));
    EXPECT_TRUE(server.accept_next());
}

struct ProxyCase {
    std::string name;
    config::ProxyProtocol proxy;
};

TEST_F(DataPathRoad, TheGameServerHearsThePlayersAddressFromThePlayersOwnLoopbackAddress) {
    for (const ProxyCase& c :
         {ProxyCase{"v1", config::ProxyProtocol::v1}, ProxyCase{"v2", config::ProxyProtocol::v2}}) {
        SCOPED_TRACE(c.name);
        // Destroys the previous road first; otherwise open() would build the second while the
        // first still existed.
        road.reset();
        open_road(road_settings(c.proxy));
        ByteBuffer header;
        Ipv4Endpoint peer;
        // The v2 header has a fixed size; zero stands for v1, which is read up to its newline.
        const std::size_t header_size =
            c.proxy == config::ProxyProtocol::v2 ? datapath::k_proxy_v2_ipv4_header_size : 0;
        TcpTestServer server({k_loopback, k_tcp_port}, [&](platform::UniqueFd connection, Ipv4Endpoint from) {
            peer = from;
            if (header_size > 0) {
                header = receive_exactly(connection.get(), header_size);
            } else {
                // v1 is one line.
                while (header.empty() || header.back() != '\n') {
                    // Reads single bytes so that nothing after the line is swallowed; an empty
                    // read means the connection ended, and the loop has to stop.
                    const ByteBuffer next = receive_exactly(connection.get(), 1);
                    if (next.empty()) break;
                    header.push_back(next[0]);
                }
            }
            (void)send_all(connection.get(), as_bytes("ok"));
        });
        platform::UniqueFd player = tcp_player();
        // The server sends this after it has stored header and peer, so both are complete when the
        // checks below read them.
        EXPECT_EQ(as_text(receive_exactly(player.get(), 2)), "ok");
        // The port is chosen by the player's kernel, so the expected header is built from the
        // socket's real local end.
        const Ipv4Endpoint player_end = local_endpoint_of(player.get());
        EXPECT_EQ(player_end.address, PlayerRoad::k_player_address);
        EXPECT_EQ(header,
                  datapath::build_proxy_header(c.proxy, player_end, road->public_endpoint(k_tcp_port)));
        EXPECT_EQ(peer.address, Ipv4Address(127, 64, 0, 1));
    }
}

// Nothing listens on the target port, so the kernel refuses the agent's connect, and the player
// sees a refusal too.
TEST_F(DataPathRoad, AMissingGameServerRefusesThePlayerAndIsCounted) {
    open_road();
    platform::UniqueFd player = road->player_socket(SOCK_STREAM);
    EXPECT_EQ(connect_player(player.get(), road->public_endpoint(k_tcp_port), 8000), ECONNREFUSED);
    EXPECT_EQ(read_backend([](L4Backend& backend) { return backend.counters().local_connect_failures; }), 1u);
}

TEST_F(DataPathRoad, AGameServerThatWouldAcceptAfterSixSecondsTimesOutAtFive) {
    // Empties the capture, so that lines of earlier tests do not enter the count below.
    LogCapture::instance().take();
    open_road();
    const auto start = Clock::now();
    SlowServer server(std::chrono::seconds(6));
    platform::UniqueFd player = road->player_socket(SOCK_STREAM);
    // Tells the two timeouts apart: giving up on the agent's side refuses the player, while the
    // player's own limit of 9 s would yield ETIMEDOUT.
    EXPECT_EQ(connect_player(player.get(), road->public_endpoint(k_tcp_port), 9000), ECONNREFUSED);
    const auto took = Clock::now() - start;
    // The lower bound shows that the agent really waited; it allows 100 ms below five seconds.
    EXPECT_GE(took, std::chrono::milliseconds(4900));
    EXPECT_LE(took, std::chrono::milliseconds(8000));  // well before the player's own 9 s
    const auto lines = LogCapture::instance().take();
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         "WARN veskaloom_agent::backend::l4: cannot connect to the game server: timed out"),
              1);
}

TEST_F(DataPathRoad, AHundredMegabytesCrossEachWayIntact) {
    open_road();
    constexpr std::size_t k_size = 100 * 1000 * 1000;
    const ByteBuffer upload = random_bytes(k_size, 1);
    const ByteBuffer download = random_bytes(k_size, 2);
    std::string server_received;
    TcpTestServer server({k_loopback, k_tcp_port}, [&](platform::UniqueFd connection, Ipv4Endpoint) {
        // Both ends send and receive at once. With a single thread, each side could block in
        // sending with full buffers while nobody reads.
        std::thread sender([&] {
            (void)send_all(connection.get(), download);
            ::shutdown(connection.get(), SHUT_WR);
        });
        // Asks for one byte more than was sent, so the read runs on to the end of the stream and a
        // surplus byte would change the digest.
        server_received = sha256(receive_exactly(connection.get(), k_size + 1));
        sender.join();
    });
    platform::UniqueFd player = tcp_player();
    std::thread sender([&] {
        (void)send_all(player.get(), upload);
        ::shutdown(player.get(), SHUT_WR);
    });
    const std::string player_received = sha256(receive_exactly(player.get(), k_size + 1));
    sender.join();
    // Comes before the comparison because the handler writes server_received.
    server.close();
    EXPECT_EQ(player_received, sha256(download));
    EXPECT_EQ(server_received, sha256(upload));
}

// The player's kernel leaves segmentation to its TUN device (TSO on), so the bridge reads TCP
// segments of up to 64 KiB and cuts them to the MSS before they go on the link.
TEST_F(DataPathRoad, AnUploadInLargeSegmentsIsCutByTheBridgeAndArrivesIntact) {
    open_road();
    constexpr std::size_t k_size = 4 * 1024 * 1024;
    const ByteBuffer upload = random_bytes(k_size, 3);
    std::string server_received;
    TcpTestServer server({k_loopback, k_tcp_port}, [&](platform::UniqueFd connection, Ipv4Endpoint) {
        server_received = sha256(receive_exactly(connection.get(), k_size + 1));
    });
    platform::UniqueFd player = tcp_player();
    // No second thread is needed here, since the server only reads.
    ASSERT_TRUE(send_all(player.get(), upload));
    ::shutdown(player.get(), SHUT_WR);
    server.close();
    EXPECT_EQ(server_received, sha256(upload));
    const edgesim::BridgeCounters counters = road->bridge_counters();
    // Without this check the test would also pass if the player's kernel had cut the segments
    // itself and the bridge had nothing to do.
    EXPECT_GT(counters.large_segments, 0u);
    EXPECT_GT(counters.from_players, counters.large_segments);
}

TEST_F(DataPathRoad, WhenTheServerClosesFirstThePlayerReadsEverythingThenTheEnd) {
    open_road();
    const ByteBuffer data = random_bytes(3 * 1000 * 1000, 3);
    // The handler owns the connection, so returning right after the send closes it while data may
    // still be on the way.
    TcpTestServer server({k_loopback, k_tcp_port}, [&](platform::UniqueFd connection, Ipv4Endpoint) {
        (void)send_all(connection.get(), data);
    });
    platform::UniqueFd player = tcp_player();
    EXPECT_EQ(receive_exactly(player.get(), data.size()), data);
    u8 after = 0;
    // Zero is an orderly end; a reset or a timeout would give -1.
    EXPECT_EQ(::recv(player.get(), &after, 1, 0), 0);
}

TEST_F(DataPathRoad, BanningAPlayerResetsItsConnection) {
    open_road();
    // After its greeting the handler waits for a byte that never comes, so the server does not
    // close the connection and the end the player sees comes from the ban.
    TcpTestServer server({k_loopback, k_tcp_port}, [&](platform::UniqueFd connection, Ipv4Endpoint) {
        (void)send_all(connection.get(), as_bytes("hi"));
        (void)receive_exactly(connection.get(), 1);
    });
    platform::UniqueFd player = tcp_player();
    // Proves that the connection works in full before the ban, and leaves nothing unread for the
    // recv below.
    ASSERT_EQ(as_text(receive_exactly(player.get(), 2)), "hi");
    road->agent().with_backend([](L4Backend& backend) {
        // The ban names tunnel 1 and the player's address, without a port.
        const std::vector<backend::l4::BannedPlayer> banned{{1, PlayerRoad::k_player_address}};
        backend.set_banned_players(banned);
    });
    u8 byte = 0;
    EXPECT_EQ(::recv(player.get(), &byte, 1, 0), -1);
    // Tells a reset from the socket's receive timeout, which also returns -1.
    EXPECT_EQ(errno, ECONNRESET);
}

TEST_F(DataPathRoad, ASmallBudgetRefusesNewPlayersWithOneWarning) {
    LogCapture::instance().take();
    RoadSettings settings = road_settings();
    settings.limits.tcp_buffer_budget = 200000;  // room for one connection with small buffers
    open_road(std::move(settings));
    // Waits for one byte, so the first connection keeps its share of the budget until the test
    // sends "x" at the end.
    TcpTestServer server({k_loopback, k_tcp_port}, [&](platform::UniqueFd connection, Ipv4Endpoint) {
        (void)receive_exactly(connection.get(), 1);
    });
    platform::UniqueFd first = tcp_player();
    platform::UniqueFd second = road->player_socket(SOCK_STREAM);
    // The refused SYN is dropped without an answer, so the connect runs out its 1500 ms instead of
    // failing with ECONNREFUSED.
    EXPECT_EQ(connect_player(second.get(), road->public_endpoint(k_tcp_port), 1500), ETIMEDOUT);
    platform::UniqueFd third = road->player_socket(SOCK_STREAM);
    EXPECT_EQ(connect_player(third.get(), road->public_endpoint(k_tcp_port), 1500), ETIMEDOUT);
    // At least one drop for each of the two players; a SYN sent again by the kernel may add more.
    EXPECT_GE(drops(PlayerDropReason::tcp_memory_full), 2u);
    const auto lines = LogCapture::instance().take();
    // Two players were refused, but the warning may appear only once.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& line) {
                                return line.starts_with(
                                    "WARN veskaloom_agent::backend::l4: refusing new TCP players");
                            }),
              1);
    (void)send_all(first.get(), as_bytes("x"));
}

// ---- UDP ------------------------------------------------------------------------------------

TEST_F(DataPathRoad, UdpCrossesWithAProxyHeaderAndComesBack) {
    open_road();
    ByteBuffer header;
    Ipv4Endpoint from;
    UdpTestServer server({k_loopback, k_udp_port}, [&](ByteView datagram, Ipv4Endpoint sender) {
        from = sender;
        // Splits off the header at the front of the datagram and echoes only the rest, so the
        // player should get back exactly what it sent.
        header.assign(datagram.begin(), datagram.begin() + datapath::k_proxy_v2_ipv4_header_size);
        return ByteBuffer(datagram.begin() + datapath::k_proxy_v2_ipv4_header_size, datagram.end());
    });
    UdpPlayer player(*road, k_udp_port);
    player.send(as_bytes("ping"));
    const std::optional<ByteBuffer> echo = player.receive();
    ASSERT_TRUE(echo);
    EXPECT_EQ(as_text(*echo), "ping");
    std::array<u8, datapath::k_proxy_v2_ipv4_header_size> expected{};
    // Built from the player's real socket address, which the server can learn from the header
    // alone.
    datapath::write_udp_proxy_header(expected, local_endpoint_of(player.socket.get()),
                                     road->public_endpoint(k_udp_port));
    EXPECT_EQ(header, ByteBuffer(expected.begin(), expected.end()));
    EXPECT_EQ(from.address, Ipv4Address(127, 64, 0, 1));
}

TEST_F(DataPathRoad, AReplyOneByteOverTheInnerMtuIsDroppedAsTooBig) {
    open_road();
    const u16 mtu = read_backend([](L4Backend& backend) { return backend.inner_mtu(); });
    UdpTestServer server({k_loopback, k_idle_port}, [&](ByteView datagram, Ipv4Endpoint) {
        // 28 bytes are the IPv4 header of 20 and the UDP header of 8. With an MTU of 1400, "fits"
        // gets 1372 bytes, a packet of exactly 1400, and "big" gets 1373, one too many.
        return ByteBuffer(static_cast<std::size_t>(mtu - 28 + (datagram[0] == 'b' ? 1 : 0)), 'r');
    });
    UdpPlayer player(*road, k_idle_port);
    player.send(as_bytes("fits"));
    const std::optional<ByteBuffer> fits = player.receive();
    ASSERT_TRUE(fits);
    EXPECT_EQ(fits->size(), static_cast<std::size_t>(mtu - 28));
    player.send(as_bytes("big"));
    // The player hears nothing at all, so this waits out the socket's receive timeout of three
    // seconds.
    EXPECT_FALSE(player.receive());
    EXPECT_EQ(drops(PlayerDropReason::too_big), 1u);
}

TEST_F(DataPathRoad, AnIdleUdpFlowExpiresAndTheNextDatagramOpensAnother) {
    open_road();
    UdpTestServer server({k_loopback, k_idle_port}, [](ByteView datagram, Ipv4Endpoint) {
        return ByteBuffer(datagram.begin(), datagram.end());
    });
    UdpPlayer player(*road, k_idle_port);
    player.send(as_bytes("one"));
    ASSERT_TRUE(player.receive());
    // The flow count falls to zero after the tunnel's 1000 ms without traffic; five seconds leave
    // room for a slow machine.
    EXPECT_TRUE(road->agent().wait_until(
        [](const L4Backend& backend) { return backend.udp_flow_count() == 0; }, std::chrono::seconds(5)));
    player.send(as_bytes("two"));
    ASSERT_TRUE(player.receive());
    // This counter is a running total, so the expired flow still counts: one for "one" and one for
    // "two".
    EXPECT_EQ(read_backend([](L4Backend& backend) { return backend.counters().udp_flows_total; }), 2u);
}

TEST_F(DataPathRoad, BedrockPlayersAreServedOnThisComputersAddressAndRefusedWhereTheyWouldSeeAPublicOne) {
    LogCapture::instance().take();
    open_road();
    // Puts a private and a public address on the loopback device, so that the kernel treats both
    // as its own and a server can bind to them.
    ASSERT_EQ(std::system("ip addr add 192.168.77.1/32 dev lo && ip addr add 203.0.113.5/32 dev lo"), 0);
    Ipv4Endpoint from;
    UdpTestServer server({{192, 168, 77, 1}, k_bedrock_port}, [&](ByteView datagram, Ipv4Endpoint sender) {
        from = sender;
        return ByteBuffer(datagram.begin(), datagram.end());
    });
    // Tunnel 4 has no local setting yet, so this address is what leads its datagrams to the server
    // above.
    road->agent().with_backend(
        [](L4Backend& backend) { backend.tunnel_table().set_local_ipv4(Ipv4Address(192, 168, 77, 1)); });
    UdpPlayer player(*road, k_bedrock_port);
    player.send(as_bytes("unconnected ping"));
    ASSERT_TRUE(player.receive());
    // Even with a server on a private address, the datagram comes from the loopback range.
    EXPECT_EQ(from.address, Ipv4Address(127, 64, 0, 1));

    // The same server on this computer's public address: the kernel would send from it.
    road->agent().with_backend([](L4Backend& backend) {
        // Starts from the loopback setting, so host and address both have to be replaced to name
        // the same place.
        datapath::LocalSetting on_public = local_setting(k_bedrock_port);
        on_public.target = config::LocalTarget{"203.0.113.5", k_bedrock_port};
        on_public.address = Ipv4Address(203, 0, 113, 5);
        backend.tunnel_table().set_local_setting(4, on_public);
        // Drops the flow opened by the ping, so that the next datagram has to open one under the
        // new setting.
        backend.forget_tunnel_flows(std::vector<u64>{4});
    });
    for (int i = 0; i < 2; ++i) player.send(as_bytes("again"));
    // The datagrams cross the road on their own time, so the test waits for the count; each of the
    // two has to be dropped as refused.
    EXPECT_TRUE(road->agent().wait_until(
        [](const L4Backend& backend) {
            return backend.drops().get(PlayerDropReason::refused).value_or(0) == 2;
        },
        std::chrono::seconds(5)));
    const auto lines = LogCapture::instance().take();
    // One warning for two refused datagrams.
    EXPECT_EQ(
        std::count(lines.begin(), lines.end(),
                   "WARN veskaloom_agent::backend::l4: not sending Bedrock players to the game server: they "
                   "would see this computer's public address"),
        1);
}

}  // namespace
}  // namespace veskaloom::test
