// The kernel as a player: a UDP datagram sent in a network namespace of its own reaches the
// TUN device there, crosses the simulator's PoP to an agent link, and the agent's answer comes
// back to the kernel's socket the same way.

#include "edgesim/bridge/player_bridge.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "agent/link/link.hpp"
#include "base/async/ip.hpp"
#include "base/clock.hpp"
#include "edgesim/program/peer_core.hpp"
#include "netstack/packet/builders.hpp"
#include "netstack/packet/ipv4.hpp"
#include "testkit/root.hpp"
#include "tools/edgesim/sim/sim_test_support.hpp"

namespace veskaloom::edgesim {
namespace {

namespace asio = boost::asio;

constexpr Ipv4Address k_public(198, 51, 100, 10);
constexpr Ipv4Address k_player(10, 99, 0, 2);
constexpr u16 k_game_port = 7777;
// Used for the simulator's config and for pop_keys() below; the two must agree, or the agent would
// expect a different PoP key.
constexpr u64 k_seed = 21;

// A new network namespace starts with its loopback interface down, and the agent's socket is bound
// to loopback. A failed assertion here leaves this function only, not the calling test.
void bring_up_loopback() {
    platform::UniqueFd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    ASSERT_EQ(::ioctl(sock.get(), SIOCGIFFLAGS, &request), 0);
    // The flags are read first and written back with one bit added, so the others keep their
    // values.
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    ASSERT_EQ(::ioctl(sock.get(), SIOCSIFFLAGS, &request), 0);
}

// A second namespace for the player, kept alive by its descriptor, and a UDP socket made in it.
struct PlayerNamespace {
    platform::UniqueFd ns;
    platform::UniqueFd socket;
};

PlayerNamespace make_player_namespace() {
    PlayerNamespace player;
    // unshare() moves only the calling thread, so a short-lived thread enters the new namespace
    // while the test's thread stays where it is. A socket belongs to the namespace it was made in
    // and keeps sending from there once the thread is gone. On failure the descriptors stay empty,
    // which the test asserts on.
    std::thread([&] {
        if (::unshare(CLONE_NEWNET) != 0) return;
        // The path goes through thread-self because /proc/self would name the main thread's
        // namespace.
        player.ns.reset(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC));
        player.socket.reset(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    }).join();
    return player;
}

// The agent's link to the PoP, driven over a real UDP socket; it answers every player datagram
// with "pong" from the game port.
class Agent {
public:
    Agent(const handshake::PublicKey& pop_key, const udp::endpoint& pop)
        : socket_(io_, udp::endpoint(asio::ip::address_v4::loopback(), 0)),
          pop_(pop),
          link_(link::LinkTarget{"pop", pop_key, u16{1}, *async::ipv4_endpoint(pop)}, 1, 0, 1, now()) {
        // Lets the receive loop in step() end with an error when the socket is empty instead of
        // blocking the test.
        socket_.non_blocking(true);
        link::link_assign_role(link_, link::LinkRole::active, link_.epoch, now());
        link::link_open(link_, now(), context_);
        flush();
    }

    // Runs the link until `done` holds; false after ten seconds.
    bool run_until(const std::function<bool()>& done) {
        return test::eventually([&] {
            step();
            return done();
        });
    }

    bool up() const { return link_.state == link::LinkState::up; }
    u64 answered = 0;

private:
    u64 now() const { return clock_.monotonic_ms(); }

    // One round: take in every waiting datagram, run the link's timers, then send what both have
    // queued. Data is answered before the next receive overwrites the buffer.
    void step() {
        std::array<u8, 2048> buffer;
        udp::endpoint from;
        boost::system::error_code error;
        while (true) {
            const std::size_t size = socket_.receive_from(asio::buffer(buffer), from, 0, error);
            if (error) break;
            const auto outcome = link::link_receive(link_, now(), context_, ByteView(buffer).first(size));
            if (outcome.kind == link::LinkReceiveOutcome::Kind::data) answer(outcome.data);
        }
        link::link_on_timer(link_, now(), context_);
        flush();
    }

    void answer(ByteView packet) {
        const auto view = packet::parse_ipv4_packet(packet);
        if (!view || !view->is_udp()) return;
        // Source and destination are swapped, so the answer seems to come from the public address
        // and port the player wrote to.
        const auto reply = packet::build_udp_reply_packet(view->destination_endpoint(),
                                                          view->source_endpoint(), as_bytes("pong"), 1);
        std::array<u8, proto::k_max_datagram_len> sealed;
        const auto length = link::link_seal_data(link_, *reply, sealed);
        if (!length) return;
        socket_.send_to(asio::buffer(sealed.data(), *length), pop_);
        // Counted only after sealing and sending; the test keeps sending pings while this is zero.
        ++answered;
    }

    // The events are dropped unread, since the test looks at the link's state instead; clearing
    // both lists keeps datagrams from being sent twice.
    void flush() {
        for (const auto& datagram : link_.outgoing) socket_.send_to(asio::buffer(datagram), pop_);
        link_.outgoing.clear();
        link_.events.clear();
    }

    // Members are built in this order, and it matters: link_ reads the clock while it is
    // constructed, and context_ is made from the key, the random source and the timestamps above
    // it.
    SystemClock clock_;
    asio::io_context io_;
    udp::socket socket_;
    udp::endpoint pop_;
    SeededRandom random_{7};
    handshake::PrivateKey agent_key_{std::array<u8, 32>{1, 2, 3}};
    handshake::TimestampRecord timestamps_;
    link::LinkContext context_{agent_key_, random_, timestamps_, "bridge test"};
    link::Link link_;
};

TEST(PlayerBridge, KernelDatagramCrossesTheLinkAndComesBack) {
    VK_REQUIRE_ROOT("for network namespaces and a TUN device");
    // Runs before any socket of the simulator or the agent exists, so they are created in the
    // fresh namespace; threads started later inherit it.
    ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << std::strerror(errno);
    bring_up_loopback();
    PlayerNamespace player = make_player_namespace();
    ASSERT_TRUE(player.ns && player.socket);

    // Port 0 lets the system choose a free port, which the agent asks for once the simulator has
    // started.
    SimConfig config{.seed = k_seed, .port = 0, .pops = numbered_pops(1, test::first_test_address())};
    config.tunnels.push_back(
        {.id = 1, .public_address = k_public, .protocol = proto::k_ip_protocol_udp, .port = k_game_port});
    test::RunningSimulator sim(config, make_peer_core);

    // Interface names hold at most 15 characters. The remainder caps the number at six digits, so
    // process 1234567 gives "vke234567".
    auto device = open_tun_device({.name = "vke" + std::to_string(::getpid() % 1000000),
                                   .netns = "/proc/self/fd/" + std::to_string(player.ns.get()),
                                   .address = k_player,
                                   .routes = {k_public}});
    ASSERT_TRUE(device.has_value()) << device.error().to_string();
    // The two directions are joined here: packets the bridge takes from the TUN device go to the
    // simulator through this callback, and the handler below hands the simulator's packets back to
    // the bridge.
    PlayerBridge bridge(sim.io, std::move(*device), {k_public},
                        [&](ByteView packet) { return sim.simulator.send_player_packet(packet); });
    sim.simulator.on_player_packet([&](ByteView packet) { bridge.deliver(packet); });
    bridge.start();
    ASSERT_TRUE(sim.start().has_value());

    Agent agent(pop_keys(k_seed, 1).public_key,
                async::udp_endpoint({test::first_test_address(), sim.simulator.port()}));
    ASSERT_TRUE(agent.run_until([&] { return agent.up(); }));
    // The PoP learns that this link is the agent's active one from its keepalives.
    ASSERT_TRUE(agent.run_until([&] { return sim.counters()["pops"][0]["core"]["keepalives"] > 0; }));

    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(k_game_port);
    to.sin_addr.s_addr = htonl(k_public.to_u32());
    // The second member is in microseconds, so a receive waits at most one millisecond before the
    // agent gets its next turn.
    const timeval no_wait{0, 1000};
    ::setsockopt(player.socket.get(), SOL_SOCKET, SO_RCVTIMEO, &no_wait, sizeof no_wait);
    char reply[64] = {};
    ssize_t received = -1;
    // Agent and player share this thread, so each round steps the agent first and then polls the
    // player's socket. The ping is repeated until one is answered, as a datagram may be lost on
    // the way.
    ASSERT_TRUE(agent.run_until([&] {
        if (agent.answered == 0)
            ::sendto(player.socket.get(), "ping", 4, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        received = ::recv(player.socket.get(), reply, sizeof reply, 0);
        return received > 0;
    }));
    EXPECT_EQ(std::string(reply, static_cast<std::size_t>(received)), "pong");
    sim.stop();
    // Lower bounds, because several pings may have crossed before the first answer.
    EXPECT_GE(bridge.counters().from_players, 1u);
    EXPECT_GE(bridge.counters().to_players, 1u);
}

}  // namespace
}  // namespace veskaloom::edgesim
