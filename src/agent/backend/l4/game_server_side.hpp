#pragma once
// What the data path asks of the operating-system side: sockets toward the local game servers
// and the tasks that serve them. The backend owns no socket, thread or clock; its owner
// implements this over its asynchronous runtime and feeds the results back (connect outcomes
// through L4Backend's TCP hand-off, game-server datagrams through its UDP reply path). Every
// call comes from the owner's task.

#include <optional>

#include "base/bytes.hpp"
#include "base/ipv4.hpp"
#include "base/result.hpp"

namespace veskaloom::backend::l4 {

// A new player TCP connection needs its game-server connection.
struct ConnectRequest {
    u64 connection_id = 0;
    // The address to bind to: the player's own loopback address, or 0.0.0.0 for the system's choice.
    Ipv4Address source;
    Ipv4Endpoint target;
    // Present for a target outside 127.0.0.0/8 when the owner routes around an adapter: bind the
    // socket to this interface (IP_UNICAST_IF); 0 means there is no network to use (fail as
    // network unreachable).
    std::optional<u32> unicast_interface;

    bool operator==(const ConnectRequest&) const = default;
};

// A new player UDP flow needs its socket.
struct UdpFlowRequest {
    u64 flow_id = 0;
    Ipv4Address source;
    Ipv4Endpoint target;
    std::optional<u32> unicast_interface;
    // Minecraft: Bedrock: fail with kind permission_denied when the address the socket got is
    // public, for the server would hand it to players.
    bool refuse_public_source = false;

    bool operator==(const UdpFlowRequest&) const = default;
};

class GameServerSide {
public:
    virtual ~GameServerSide() = default;

    // Starts connecting (at most 5 s); the outcome comes back to the backend later.
    virtual void start_connect(const ConnectRequest& request) = 0;
    // The connection was dropped before its connect finished: stop the attempt.
    virtual void cancel_connect(u64 connection_id) = 0;

    // Opens the flow's socket (bound to the source, connected to the target, non-blocking) and
    // starts receiving the game server's datagrams for it. An error leaves nothing open.
    virtual Result<void> open_udp_flow(const UdpFlowRequest& request) = 0;
    // One non-blocking send on the flow's socket; a failure is ignored, as UDP allows.
    virtual void send_udp(u64 flow_id, ByteView datagram) = 0;
    // Stops receiving and closes the flow's socket.
    virtual void close_udp_flow(u64 flow_id) = 0;
};

}  // namespace veskaloom::backend::l4
