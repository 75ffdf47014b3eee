#pragma once
// The local-target probe: does a tunnel's local target take TCP connections, and does it answer
// an HTTP join request ("GET /v1/join"), over plain HTTP or over TLS? Blocking; meant for a
// blocking job of the runtime. Writes no log lines.

#include <chrono>
#include <cstddef>

#include "agent/guard/target_guard.hpp"
#include "base/bytes.hpp"
#include "base/result.hpp"
#include "platform/tcp_stream.hpp"

namespace veskaloom::guard {

// What one probe connection learnt.
enum class ProbeAnswer : u8 {
    not_join_api = 0,  // HTTP/1.x that is not a join API
    join_api = 1,
    inconclusive = 2,  // not HTTP/1.x, a failed write or connect, nothing read
};

inline constexpr u64 k_probe_connect_timeout_ms = 3000;
inline constexpr u64 k_probe_write_timeout_ms = 1000;
inline constexpr u64 k_probe_read_window_ms = 1000;
inline constexpr u64 k_probe_wait_ms = 1200;
inline constexpr std::size_t k_probe_read_chunk = 1024;
inline constexpr std::size_t k_probe_read_limit = 8192;
inline constexpr std::string_view k_probe_request =
    "GET /v1/join HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";

// Classifies a reply: inconclusive unless it begins "HTTP/1."; a join API when its status is
// 2xx and no Content-Type header names text/html.
ProbeAnswer is_join_api_response(ByteView reply);

// Connects to the target (0.0.0.0 as 127.0.0.1) within 3 s and sends the PROXY probe header of
// its choice. Errors are the connect's or the write's, with their kinds.
Result<platform::TcpStream> connect_local_target(const GuardTarget& target);

// A stream whose reads share one deadline, 1 s after it was made; each send may take 1 s.
// A read past the deadline fails with "timed out" (kind timed_out).
class DeadlineStream {
public:
    explicit DeadlineStream(platform::TcpStream stream);
    Result<std::size_t> read(MutableByteView buffer);
    Result<void> write_all(ByteView bytes);

private:
    platform::TcpStream stream_;
    std::chrono::steady_clock::time_point deadline_;
};

// The join request over the connection as it is, and over TLS (server name "localhost", any
// certificate accepted: the probe only asks the target what it is). Each closes the connection.
ProbeAnswer probe_http_join(platform::TcpStream stream);
ProbeAnswer probe_https_join(platform::TcpStream stream);

// Connects (up to 3 s), then runs the plain probe on that connection and the TLS probe on a
// second one, each on a thread of its own, and gives the first decisive answer within 1.2 s
// (answering when none comes). The threads are never joined: they own what they use and may
// outlive the call by a few seconds.
ProbeOutcome probe_local_target(const GuardTarget& target);

// Probe threads still running, for an orderly shutdown (and for tests).
std::size_t probe_threads_running();

}  // namespace veskaloom::guard
