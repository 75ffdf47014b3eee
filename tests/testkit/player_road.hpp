#pragma once
// The whole road of a player's packets, for tests that run as root: this process moves into a
// network namespace of its own (loopback up) that holds a simulated PoP, the agent (AgentHarness)
// and the game servers on 127.0.0.1; the player is the kernel in a second namespace, whose TUN
// device routes the tunnels' public address to the edge simulator's player bridge. A player
// packet crosses the bridge, the PoP, a real link and the data path to the game server, and the
// answer comes back the same way.

#include <memory>
#include <string>
#include <vector>

#include "base/ipv4.hpp"
#include "base/result.hpp"
#include "edgesim/bridge/player_bridge.hpp"
#include "platform/unique_fd.hpp"
#include "testkit/agent_harness.hpp"

namespace veskaloom::test {

// One tunnel the PoP describes in its session info, on the road's public address.
struct RoadTunnel {
    u64 id = 0;
    u8 protocol = 6;
    u16 port = 0;
    std::string profile{};
};

struct RoadSettings {
    std::vector<RoadTunnel> tunnels;
    std::map<u64, datapath::LocalSetting> local_settings;
    backend::l4::L4Limits limits{};
};

class PlayerRoad {
public:
    // The address players send to, and the player's own address on its TUN device.
    static const Ipv4Address k_public_address;
    static const Ipv4Address k_player_address;

    // Builds the road and waits until the agent serves the tunnels; an error when it cannot
    // (not root, no TUN device, no link within 20 s).
    static Result<std::unique_ptr<PlayerRoad>> open(RoadSettings settings);
    ~PlayerRoad();

    AgentHarness& agent() { return *agent_; }
    // The player bridge's counters, read on the simulator's thread.
    edgesim::BridgeCounters bridge_counters() const;
    // A socket (SOCK_STREAM or SOCK_DGRAM, blocking, close-on-exec) made in the player's namespace.
    platform::UniqueFd player_socket(int type) const;
    // The player's namespace, for programs started in it: /proc/<pid>/fd/<n>.
    std::string player_netns_path() const;
    Ipv4Endpoint public_endpoint(u16 port) const { return {k_public_address, port}; }

    struct Edge;

private:
    PlayerRoad() = default;

    platform::UniqueFd player_ns_;
    std::unique_ptr<Edge> edge_;
    std::unique_ptr<AgentHarness> agent_;
};

// Connects a player's TCP socket to `to` within `timeout_ms`: 0 on success, else the errno.
int connect_player(int socket, Ipv4Endpoint to, int timeout_ms);
// Sets the receive and send time limits of a player's socket.
void set_socket_timeouts(int socket, int timeout_ms);

}  // namespace veskaloom::test
