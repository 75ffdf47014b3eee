#pragma once
// A blocking TCP connection over IPv4 with time limits, for short exchanges with a local server
// made from a thread of its own (the local-target probe).

#include "base/bytes.hpp"
#include "base/ipv4.hpp"
#include "base/result.hpp"
#include "platform/unique_fd.hpp"

namespace veskaloom::platform {

class TcpStream {
public:
    // Connects within `timeout_ms`; running out of time fails with "timed out" (kind timed_out).
    // Other errors are the plain system error (ECONNREFUSED: "Connection refused").
    static Result<TcpStream> connect(Ipv4Endpoint target, u64 timeout_ms);

    // Limits each later send or receive call; a call that runs out of time fails with kind
    // would_block. 0 means no limit.
    Result<void> set_send_timeout(u64 ms);
    Result<void> set_receive_timeout(u64 ms);

    // Sends all the bytes (never raising SIGPIPE), retrying short and interrupted sends.
    Result<void> write_all(ByteView bytes);
    // Receives what is there, at most buffer.size() bytes; 0 at the end of the stream.
    Result<std::size_t> read_some(MutableByteView buffer);

private:
    explicit TcpStream(UniqueFd fd) : fd_(std::move(fd)) {}
    UniqueFd fd_;
};

}  // namespace veskaloom::platform
