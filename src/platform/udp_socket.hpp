#pragma once
// The agent's UDP sockets toward the PoPs: one per link, connected to its PoP, and the
// measurement socket, which sends to any PoP. All are non-blocking and close-on-exec; their
// owner waits for readiness on its loop and calls these without ever blocking.
//
// Reading uses MSG_TRUNC, so a datagram larger than the reader's buffer shows its whole length
// and is dropped whole by the caller instead of being passed on cut. Writing uses
// MSG_NOSIGNAL.

#include <cstddef>

#include "base/bytes.hpp"
#include "base/ipv4.hpp"
#include "base/result.hpp"
#include "platform/unique_fd.hpp"

namespace veskaloom::platform {

// A socket bound to 0.0.0.0:0 and connected to nothing yet, such as the measurement socket.
// Errors are the system error of socket or bind; nothing stays open then.
Result<UniqueFd> open_udp_socket();

// Connects a UDP socket to `to`: from then on it sends there and takes datagrams only from
// there. Errors are the system's (a destination without a route: network unreachable).
Result<void> connect_udp_socket(int socket, Ipv4Endpoint to);

// A second descriptor of the same socket (close-on-exec), so that two owners can close theirs
// at different times.
Result<UniqueFd> duplicate_socket(int socket);

struct ReceivedDatagram {
    // The datagram's whole length, also when it did not fit the buffer.
    std::size_t size = 0;
    // The sender; 0.0.0.0:0 when it was not IPv4.
    Ipv4Endpoint from;

    // The buffer held only the first part: the datagram must be dropped.
    bool truncated(std::size_t buffer_size) const { return size > buffer_size; }
};

// Takes one datagram without waiting. Kind would_block when none is queued; any other error is
// the system's, such as the ICMP error a connected socket reports once.
Result<ReceivedDatagram> receive_datagram_from(int socket, MutableByteView buffer);

// Sends one datagram to `to` without waiting (a connected socket sends with send_datagram of
// game_server_sockets.hpp). Errors are the system's; a full send buffer is kind would_block.
Result<void> send_datagram_to(int socket, ByteView datagram, Ipv4Endpoint to);

// Whether a send failed because the path it was bound to went away (EINVAL, EADDRNOTAVAIL,
// ENETDOWN, ENETUNREACH: the source address left, or the route or interface did): a socket
// opened afresh picks a new path and may get through.
bool is_lost_path_error(const Error& error);

}  // namespace veskaloom::platform
