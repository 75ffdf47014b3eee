#pragma once
// The sockets the data path opens toward local game servers: one TCP connection per player
// connection, one connected UDP socket per player flow. Every socket is IPv4, close-on-exec and
// non-blocking; none of these calls waits. Errors carry the system's text and kind
// (connection_refused, network_unreachable, permission_denied, ...).

#include <optional>

#include "base/bytes.hpp"
#include "base/ipv4.hpp"
#include "base/result.hpp"
#include "platform/unique_fd.hpp"

namespace veskaloom::platform {

// Binds to (source, port 0), leaves by `interface` when one is given (SO_BINDTOIFINDEX; index 0
// fails as network_unreachable, for there is no network to leave by), and starts connecting to
// `target`. The socket turns writable once the connect has ended; finish_tcp_connect then says
// how.
Result<UniqueFd> start_tcp_connect(Ipv4Address source, Ipv4Endpoint target, std::optional<u32> interface);
// The outcome of a connect that start_tcp_connect began, once its socket is writable.
Result<void> finish_tcp_connect(int socket);
// Sends small writes at once instead of gathering them (no Nagle).
Result<void> set_tcp_nodelay(int socket);

// Binds to (source, port 0), sends by `interface` when one is given (set_unicast_interface; index
// 0 fails as network_unreachable) and connects to `target`.
Result<UniqueFd> open_udp_flow_socket(Ipv4Address source, Ipv4Endpoint target, std::optional<u32> interface);
// IP_UNICAST_IF: datagrams to other hosts leave by this interface whatever the routes say.
Result<void> set_unicast_interface(int socket, u32 interface);
// One send of a whole datagram on a connected socket (never raising SIGPIPE); a full socket
// buffer fails with kind would_block instead of waiting.
Result<void> send_datagram(int socket, ByteView datagram);
// Takes one datagram into `buffer` and gives its length, which may exceed the buffer (MSG_TRUNC):
// then only buffer.size() bytes were kept, and the caller must drop it rather than pass a cut
// one on. Kind would_block when none waits; connection_refused when an earlier datagram met a
// closed port.
Result<std::size_t> receive_datagram(int socket, MutableByteView buffer);

// Raises the soft limit of open files to the hard limit (each player connection and flow holds
// a socket); gives the limit now in force.
Result<u64> raise_open_file_limit();

}  // namespace veskaloom::platform
