#pragma once
// Options of the link sockets: path-MTU probing and a large receive buffer.

#include <optional>
#include <string>

#include "base/bytes.hpp"
#include "base/result.hpp"

namespace veskaloom::platform {

// Sets IP_MTU_DISCOVER to IP_PMTUDISC_PROBE on an IPv4 socket, so that datagrams leave with
// "don't fragment" set while the kernel's path-MTU cache does not shrink what may be sent.
// A failure is only logged at debug level.
void enable_mtu_probing(int socket);

// Raises SO_RCVBUF to at least `wanted` bytes and gives the size then in effect. A buffer that
// is already large enough stays as it is. Linux doubles the value asked for (for its own
// bookkeeping) and caps it at net.core.rmem_max, so the size read back is what counts.
Result<u32> raise_receive_buffer(int socket, u32 wanted);

// The warning for a receive buffer granted below half of what was wanted.
std::optional<std::string> receive_buffer_warning(u32 granted, u32 wanted);

}  // namespace veskaloom::platform
