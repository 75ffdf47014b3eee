#pragma once
// What the data path asks of the operating-system side: sockets toward the local game servers
// and the tasks that serve them. The backend owns no socket, thread or clock; its owner gives it
// a GameServerSide (socket_side.hpp runs one on the agent's loop) and feeds back what its tasks
// report (task_events.hpp). Every call comes from the owner's task and never waits.

#include <memory>
#include <optional>

#include "base/bytes.hpp"
#include "base/ipv4.hpp"
#include "base/result.hpp"
#include "platform/unique_fd.hpp"

namespace veskaloom::backend::l4 {

// Chunks that may wait in each direction of a bridged connection.
inline constexpr std::size_t k_stream_chunks = 4;

// A new player TCP connection needs its game-server connection.
struct ConnectRequest {
    u64 connection_id = 0;
    // The address to bind to: the player's own loopback address, or 0.0.0.0 for the system's choice.
    Ipv4Address source;
    Ipv4Endpoint target;
    // Present for a target outside 127.0.0.0/8 when the owner routes around an adapter: bind the
    // socket to this interface; 0 means there is no network to use (fail as network unreachable).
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

// The game-server half of one bridged player connection, as the data path drives it: bytes go
// toward the server in chunks of at most the chunk size the data path picks, bytes from the
// server wait in chunks until the data path has written them into the player's socket. At most
// k_stream_chunks chunks wait in each direction; a full direction holds its sender back (the
// player's window closes, or the game server's TCP flow control applies). Whenever a copy task
// makes room toward the server after the data path found it full, takes a chunk from the
// server, or ends, it raises the owner's wake-up. Destroying the stream stops both tasks and
// closes the connection.
class ServerStream {
public:
    virtual ~ServerStream() = default;

    // Queues `chunk` whole toward the game server; false when k_stream_chunks chunks wait (or
    // the writing side has failed), and then the owner is woken once one has gone out.
    virtual bool send_chunk(ByteView chunk) = 0;
    // Nothing more comes from the player: the server gets FIN once every chunk is written.
    virtual void finish_sending() = 0;
    // Every chunk queued toward the server has been written (or writing has failed).
    virtual bool all_sent() const = 0;

    // The oldest bytes from the game server not yet taken; empty when none wait.
    virtual ByteView received() const = 0;
    virtual void consume_received(std::size_t count) = 0;
    // The server ended its side (or reading failed) and every byte it sent has been taken.
    virtual bool receive_ended() const = 0;
    // The player can take nothing more: stop reading from the server.
    virtual void stop_receiving() = 0;
    // The largest chunk to read from the server from now on.
    virtual void set_chunk_size(std::size_t bytes) = 0;
};

class GameServerSide {
public:
    virtual ~GameServerSide() = default;

    // Starts connecting (at most 5 s); the outcome comes back as a ConnectResult.
    virtual void start_connect(const ConnectRequest& request) = 0;
    // The attempt is no longer wanted (its connection went) or its outcome has arrived: stop it
    // if it still runs, and forget it.
    virtual void cancel_connect(u64 connection_id) = 0;
    // Starts copying between the connected `stream` and the data path: `proxy_header` goes to the
    // server first, then the player's bytes. Turns TCP_NODELAY on (ignoring a failure).
    virtual Result<std::unique_ptr<ServerStream>> bridge(platform::UniqueFd stream, ByteBuffer proxy_header,
                                                         std::size_t chunk_size) = 0;

    // Opens the flow's socket (bound to the source, connected to the target, non-blocking) and
    // starts receiving the game server's datagrams for it. An error leaves nothing open.
    virtual Result<void> open_udp_flow(const UdpFlowRequest& request) = 0;
    // One non-blocking send on the flow's socket; a failure is ignored, as UDP allows.
    virtual void send_udp(u64 flow_id, ByteView datagram) = 0;
    // Stops receiving and closes the flow's socket.
    virtual void close_udp_flow(u64 flow_id) = 0;
    // Takes back the buffer of a UdpDatagram that has been handled, for the next datagram.
    virtual void recycle(ByteBuffer buffer) = 0;
};

}  // namespace veskaloom::backend::l4
