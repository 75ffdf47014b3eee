#pragma once
// Writing a whole buffer to a descriptor or socket, shared by the Linux helpers.

#include "base/bytes.hpp"
#include "base/result.hpp"

namespace veskaloom::platform {

// Writes all the bytes, retrying short and interrupted writes; the plain system error.
Result<void> write_all(int fd, ByteView bytes);

// The same on a socket, without SIGPIPE when the peer has gone (the error is then EPIPE).
Result<void> send_all(int socket, ByteView bytes);

}  // namespace veskaloom::platform
