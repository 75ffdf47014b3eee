/*
 * Builds a road from a player to an agent inside one process: a TUN device in the player's own
 * network namespace, a bridge, a simulator with one PoP, and an agent linked to that PoP. Packets
 * sent to the public address are routed into the TUN device and handed by the bridge to the
 * simulator; packets for the player come back through the same bridge. open() builds this in
 * dependency order and returns only once the link carries keepalives. It also moves the calling
 * thread into a new network namespace and leaves it there.
 */
#include "testkit/player_road.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <cerrno>
#include <cstring>
#include <future>
#include <set>
#include <thread>

#include "edgesim/program/peer_core.hpp"
#include "edgesim/sim/pop_keys.hpp"
#include "platform/os_error.hpp"
#include "testkit/network_namespace.hpp"
#include "tools/edgesim/sim/sim_test_support.hpp"

namespace veskaloom::test {

namespace asio = boost::asio;

const Ipv4Address PlayerRoad::k_public_address{198, 51, 100, 10};
const Ipv4Address PlayerRoad::k_player_address{10, 99, 0, 2};

namespace {

// Goes into both the simulator's config and the derivation of the PoP key given to the agent, so
// the two must use the same value.
constexpr u64 k_sim_seed = 31;

}  // namespace

// The bridge uses the simulator's io_context and refers to the simulator, so it is declared last
// and destroyed first.
struct PlayerRoad::Edge {
    explicit Edge(edgesim::SimConfig config) : sim(std::move(config), edgesim::make_peer_core) {}

    edgesim::test::RunningSimulator sim;
    std::unique_ptr<edgesim::PlayerBridge> bridge;
};

Result<std::unique_ptr<PlayerRoad>> PlayerRoad::open(RoadSettings settings) {
    if (::geteuid() != 0) return Error("the road needs root for its namespaces and TUN device");
    if (::unshare(CLONE_NEWNET) != 0) return platform::os_error("cannot make a network namespace", errno);
    VK_TRY(bring_up_loopback());
    std::unique_ptr<PlayerRoad> road(new PlayerRoad());
    // The open descriptor keeps the namespace alive after the helper thread ends. The path uses
    // thread-self because only that thread moved; when it cannot move, the work is skipped and the
    // descriptor stays empty.
    in_namespace(-1,
                 [&] { road->player_ns_.reset(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC)); });
    if (!road->player_ns_) return Error("cannot make the player's network namespace");

    edgesim::SimConfig config{.seed = k_sim_seed,
                              .port = 0,
                              .pops = edgesim::numbered_pops(1, edgesim::test::first_test_address())};
    for (const RoadTunnel& tunnel : settings.tunnels)
        config.tunnels.push_back({.id = tunnel.id,
                                  .public_address = k_public_address,
                                  .protocol = tunnel.protocol,
                                  .port = tunnel.port,
                                  .profile = tunnel.profile});
    const edgesim::PopSpec pop = config.pops.front();
    road->edge_ = std::make_unique<Edge>(config);
    edgesim::test::RunningSimulator& sim = road->edge_->sim;

    // The name is at most nine characters, within Linux's limit of 15 for interface names: process
    // 1234567 gives "vkr234567".
    auto device = edgesim::open_tun_device({.name = "vkr" + std::to_string(::getpid() % 1000000),
                                            .netns = road->player_netns_path(),
                                            .address = k_player_address,
                                            .routes = {k_public_address}});
    if (!device) return device.error();
    road->edge_->bridge = std::make_unique<edgesim::PlayerBridge>(
        sim.io, std::move(*device), std::set<Ipv4Address>{k_public_address},
        [&sim](ByteView packet) { return sim.simulator.send_player_packet(packet); });
    edgesim::PlayerBridge& bridge = *road->edge_->bridge;
    sim.simulator.on_player_packet([&bridge](ByteView packet) { bridge.deliver(packet); });
    bridge.start();
    VK_TRY(sim.start());

    linkmgr::PopTarget target;
    target.name = pop.name;
    target.key = edgesim::pop_keys(k_sim_seed, pop.id).public_key;
    target.pop_id = pop.id;
    // The config asked for port 0, so the port is taken from the simulator after its start.
    target.endpoint = {pop.address, sim.simulator.port()};
    road->agent_ = std::make_unique<AgentHarness>(
        AgentSettings{{target}, std::move(settings.local_settings), std::move(settings.limits), 1});
    if (!road->agent_->wait_until_serving()) return Error("the agent's link did not come up");
    // The PoP takes a link for the agent's active one once it has heard a keepalive on it.
    if (!edgesim::test::eventually([&] { return sim.counters()["pops"][0]["core"]["keepalives"] > 0; },
                                   std::chrono::seconds(20)))
        return Error("the PoP heard no keepalive");
    return road;
}

// Also runs when open() gives up early, when there may be no edge yet. The simulator is stopped
// before the agent goes.
PlayerRoad::~PlayerRoad() {
    if (edge_) edge_->sim.stop();
    agent_.reset();
}

// Reads the counters on the simulator's io_context and blocks until they arrive, which also keeps
// the captured references valid. That io_context must be running, and the call must not come from
// its own thread, or the wait never ends.
edgesim::BridgeCounters PlayerRoad::bridge_counters() const {
    std::promise<edgesim::BridgeCounters> counters;
    boost::asio::post(edge_->sim.io, [&] { counters.set_value(edge_->bridge->counters()); });
    return counters.get_future().get();
}

// A socket stays in the namespace it was created in, so the caller can use it from a thread in
// another one.
platform::UniqueFd PlayerRoad::player_socket(int type) const {
    platform::UniqueFd socket;
    in_namespace(player_ns_.get(), [&] { socket.reset(::socket(AF_INET, type | SOCK_CLOEXEC, 0)); });
    return socket;
}

// Valid only while the road holds the descriptor open.
std::string PlayerRoad::player_netns_path() const {
    return "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(player_ns_.get());
}

// Returns 0 once connected, otherwise an errno value. The socket is non-blocking during the
// attempt so that poll can bound the wait; its earlier flags are restored at the end.
int connect_player(int socket, Ipv4Endpoint to, int timeout_ms) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(to.port);
    address.sin_addr.s_addr = htonl(to.address.to_u32());
    const int flags = ::fcntl(socket, F_GETFL);
    ::fcntl(socket, F_SETFL, flags | O_NONBLOCK);
    int outcome = 0;
    if (::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        outcome = errno;
        if (outcome == EINPROGRESS) {
            pollfd entry{socket, POLLOUT, 0};
            if (::poll(&entry, 1, timeout_ms) != 1) {
                // Covers a failed poll as well as one that ran out of time. Otherwise the socket
                // is writable, which only means the attempt has ended, and SO_ERROR tells how.
                outcome = ETIMEDOUT;
            } else {
                socklen_t length = sizeof outcome;
                ::getsockopt(socket, SOL_SOCKET, SO_ERROR, &outcome, &length);
            }
        }
    }
    ::fcntl(socket, F_SETFL, flags);
    return outcome;
}

void set_socket_timeouts(int socket, int timeout_ms) {
    // 2500 ms becomes 2 s and 500000 µs. Zero means no limit to the kernel, so the calls would
    // then block indefinitely.
    const timeval limit{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

}  // namespace veskaloom::test
