#pragma once
// The local app server: HTTP/1.1 on 127.0.0.1 for the browser app, on the agent's loop. One
// task accepts, at most 64 connections at a time (a further one is closed at once, unread and
// unanswered); one task serves each connection, request after request while it is kept alive.
// A request head must arrive whole within 10 s and fit in 32768 bytes, else the connection
// ends; a body is read only when its handler asks, never past the handler's limit, and a
// connection whose body was not read to its end closes after the answer. Nothing here is
// logged but a failed accept.

#include <boost/beast/http/message.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "agent/local/answer.hpp"
#include "agent/local/local_server.hpp"
#include "agent/local/request_body.hpp"
#include "base/async/task.hpp"
#include "base/ip_address.hpp"
#include "platform/unique_fd.hpp"

namespace veskaloom::local {

inline constexpr std::size_t k_max_connections = 64;
inline constexpr std::chrono::seconds k_head_time_limit{10};
inline constexpr std::uint32_t k_head_limit = 32768;
// A body asked for, and each answer, must also move within this time.
inline constexpr std::chrono::seconds k_transfer_time_limit{10};

// One request: the front checks, then the session exchange, the API or a file; the security
// headers on the answer, whichever made it; for HEAD the answer's headers alone.
async::Task<Answer> handle_local_request(std::shared_ptr<LocalServer> server, IpAddress peer,
                                         const http::request_header<>& head, RequestBody& body);

// The accept loop on a listening socket made by platform::listen_tcp (or any non-blocking
// listener). Runs until its task is aborted, which closes the listener; connections already
// served go on with their own tasks. A failed accept is logged at debug level and retried
// after 100 ms.
async::Task<void> run_local_server(platform::UniqueFd listener, std::shared_ptr<LocalServer> server);

}  // namespace veskaloom::local
