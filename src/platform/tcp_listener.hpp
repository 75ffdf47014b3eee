#pragma once
// Listening TCP sockets for local servers, and taking their clients off them. Every descriptor
// here is close-on-exec and non-blocking: a program this process starts (a browser, say) never
// holds the listener or a client connection open, and the event loop does the waiting.

#include "base/ip_address.hpp"
#include "base/ipv4.hpp"
#include "base/result.hpp"
#include "platform/unique_fd.hpp"

namespace veskaloom::platform {

// Binds `at` with SO_REUSEADDR (so that connections of an earlier run in TIME_WAIT do not keep
// the port; Linux still refuses a second listener on it) and listens. Errors are the system
// error of the failed step (EADDRINUSE: "Address already in use").
Result<UniqueFd> listen_tcp(Ipv4Endpoint at);

// The address and port a socket is bound to.
Result<Ipv4Endpoint> local_endpoint(int socket);

struct AcceptedClient {
    UniqueFd socket;
    IpAddress peer;  // IPv6 only on an IPv6 listener; an IPv4 peer there is IPv4-mapped
};

// Takes the next client off the listener. With nobody waiting the error is of kind
// would_block; other errors are the system error (EMFILE when out of descriptors, say).
Result<AcceptedClient> accept_tcp_client(int listener);

}  // namespace veskaloom::platform
