#pragma once
// The agent's UDP sockets toward the PoPs: one per link, connected to its PoP, and the
// measurement socket, which sends to any PoP. All are non-blocking and close-on-exec; their
// owner waits for readiness on its loop and calls these without ever blocking.
//
// A datagram larger than the reader's limit is dropped whole instead of being passed on cut.
// Writing uses MSG_NOSIGNAL.

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <vector>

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

// Lets the kernel coalesce a run of equal-sized datagrams from one sender into one buffer
// (UDP_GRO); receive_datagrams cuts them apart again at the segment size the kernel reports.
Result<void> enable_receive_offload(int socket);

// One datagram of a ReceiveBatch: its bytes, in the batch's buffers, and its sender (0.0.0.0:0
// when it was not IPv4).
struct BatchDatagram {
    ByteView bytes;
    Ipv4Endpoint from;
};

// Buffers for many datagrams per call, made once and reused: nothing allocates per datagram.
class ReceiveBatch {
public:
    // The most the kernel coalesces into one buffer: an IPv4 datagram's largest payload.
    static constexpr std::size_t k_coalesced_size = 65507;

    // `slots` buffers, each filled by one datagram, or by a coalesced run when `coalesced` (the
    // socket has enable_receive_offload). Datagrams longer than `largest` are dropped whole.
    ReceiveBatch(std::size_t slots, std::size_t largest, bool coalesced);
    ReceiveBatch(const ReceiveBatch&) = delete;
    ReceiveBatch& operator=(const ReceiveBatch&) = delete;
    ~ReceiveBatch();

    // The datagrams of the last receive in the order they came, valid until the next receive.
    std::span<const BatchDatagram> datagrams() const { return datagrams_; }
    // How many datagrams of the last receive were dropped for their length.
    std::size_t dropped() const { return dropped_; }
    // The last receive filled every buffer: more may be queued. When it did not, the socket was
    // empty a moment ago, and a wait for it to become readable is the next step.
    bool filled() const { return filled_; }

private:
    friend Result<void> receive_datagrams(int socket, ReceiveBatch& batch);
    struct Slots;

    std::size_t largest_;
    std::unique_ptr<Slots> slots_;
    std::vector<BatchDatagram> datagrams_;
    std::size_t dropped_ = 0;
    bool filled_ = false;
};

// Fills `batch` with what is queued on `socket`, in one call and without waiting: at least one
// datagram when it succeeds, though all may have been dropped. Kind would_block when none is
// queued; any other error is the system's, such as the ICMP error a connected socket reports
// once.
Result<void> receive_datagrams(int socket, ReceiveBatch& batch);

struct BatchSent {
    std::size_t count = 0;         // datagrams handed to the kernel, the first ones
    std::optional<Error> failure;  // why the next one was not, when not all were
    // The kernel would not cut runs apart on this socket (its route has no checksum offload):
    // send without `segmenting` from now on. The datagrams went one by one instead.
    bool segmenting_refused = false;
};

// Sends the datagrams on a connected socket in order, many per call (sendmmsg), never waiting
// and never raising SIGPIPE; a full send buffer stops it with kind would_block. With
// `segmenting`, a run of datagrams of one size (the last may be shorter) goes down as one
// message the kernel cuts apart again (UDP_SEGMENT): the same datagrams on the wire for a
// fraction of the cost of each.
BatchSent send_datagrams(int socket, std::span<const ByteView> datagrams, bool segmenting = false);

// A datagram for an unconnected socket, and where it goes.
struct AddressedDatagram {
    ByteView bytes;
    Ipv4Endpoint to;
};

// send_datagrams for an unconnected socket; a run goes to one address.
BatchSent send_datagrams_to(int socket, std::span<const AddressedDatagram> datagrams,
                            bool segmenting = false);

// Sends one datagram to `to` without waiting (a connected socket sends with send_datagram of
// game_server_sockets.hpp). Errors are the system's; a full send buffer is kind would_block.
Result<void> send_datagram_to(int socket, ByteView datagram, Ipv4Endpoint to);

// Whether a send failed because the path it was bound to went away (EINVAL, EADDRNOTAVAIL,
// ENETDOWN, ENETUNREACH: the source address left, or the route or interface did): a socket
// opened afresh picks a new path and may get through.
bool is_lost_path_error(const Error& error);

}  // namespace veskaloom::platform
