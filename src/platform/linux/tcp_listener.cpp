/*
 * Opens IPv4 TCP listeners and accepts clients from them. listen_tcp() yields a non-blocking
 * listener, local_endpoint() tells which address and port a socket really has, and
 * accept_tcp_client() hands over each connection with its peer's address. Accepted sockets are
 * non-blocking and close-on-exec too.
 */
#include "platform/tcp_listener.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "platform/linux/socket_address.hpp"
#include "platform/os_error.hpp"

namespace veskaloom::platform {
namespace {

constexpr int k_backlog = 128;

// Copies into the exact address type instead of casting the storage. Any family other than
// AF_INET6 is read as IPv4.
IpAddress peer_address(const sockaddr_storage& peer) {
    if (peer.ss_family == AF_INET6) {
        sockaddr_in6 v6{};
        std::memcpy(&v6, &peer, sizeof v6);
        Ipv6Address::Bytes bytes{};
        std::memcpy(bytes.data(), &v6.sin6_addr, bytes.size());
        return Ipv6Address(bytes);
    }
    sockaddr_in v4{};
    std::memcpy(&v4, &peer, sizeof v4);
    return Ipv4Address(ntohl(v4.sin_addr.s_addr));
}

}  // namespace

Result<UniqueFd> listen_tcp(Ipv4Endpoint at) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) return os_error(errno);
    const int on = 1;
    // Must come before bind: it lets a restarted program take the port again while old connections
    // linger in TIME_WAIT.
    if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) return os_error(errno);
    const sockaddr_in address = to_sockaddr(at);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        return os_error(errno);
    if (::listen(fd.get(), k_backlog) != 0) return os_error(errno);
    return fd;
}

// Needed after binding to port 0, where the kernel picks the port.
Result<Ipv4Endpoint> local_endpoint(int socket) {
    sockaddr_in address{};
    socklen_t size = sizeof address;
    if (::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &size) != 0) return os_error(errno);
    if (address.sin_family != AF_INET) return Error("not an IPv4 socket");
    return from_sockaddr(address);
}

Result<AcceptedClient> accept_tcp_client(int listener) {
    // Only an interrupted call is repeated. On a non-blocking listener with no client waiting,
    // EAGAIN goes back to the caller as an error.
    for (;;) {
        sockaddr_storage peer{};
        socklen_t size = sizeof peer;
        const int client =
            ::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &size, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (client >= 0) return AcceptedClient{UniqueFd(client), peer_address(peer)};
        if (errno != EINTR) return os_error(errno);
    }
}

}  // namespace veskaloom::platform
