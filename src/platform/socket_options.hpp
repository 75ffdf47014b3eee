#pragma once
// Options of the link sockets: path-MTU probing, a large receive buffer, and the interface a
// socket must leave by.

#include <optional>
#include <string>

#include "base/bytes.hpp"
#include "base/result.hpp"

namespace veskaloom::platform {

// Sets IP_MTU_DISCOVER to IP_PMTUDISC_PROBE on an IPv4 socket, so that datagrams leave with
// "don't fragment" set while the kernel's path-MTU cache does not shrink what may be sent.
// A failure is only logged at debug level.
void enable_mtu_probing(int socket);

// Raises the receive buffer to hold at least `wanted` bytes and gives the usable size then in
// effect (half of what SO_RCVBUF reports: Linux doubles the value set for its own bookkeeping).
// A buffer that is already large enough stays as it is. A privileged process passes
// net.core.rmem_max (SO_RCVBUFFORCE); any other is capped by it, and gets less than wanted.
Result<u32> raise_receive_buffer(int socket, u32 wanted);

// The warning for a receive buffer granted below half of what was wanted.
std::optional<std::string> receive_buffer_warning(u32 granted, u32 wanted);

// Makes the socket leave by interface `index` whatever the routing table prefers for its
// destination: IP_UNICAST_IF for a UDP socket (what it sends; ip(7)), SO_BINDTOIFINDEX for a
// TCP socket (set before it connects; socket(7)). Index 0 lifts the binding. Errors are the
// system error; binding a TCP socket needs CAP_NET_RAW.
Result<void> bind_to_interface(int socket, u32 index);

}  // namespace veskaloom::platform
