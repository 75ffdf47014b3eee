/*
 * Opens non-blocking IPv4 sockets bound to a source address and, on request, to one interface,
 * then connects them to a game server. TCP takes two steps: the connect is started, the caller
 * waits until the socket is writable, and the outcome is then read from the socket. UDP flows are
 * connected too, so datagrams travel without naming the peer each time.
 */
#include "platform/game_server_sockets.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <cerrno>

#include "platform/linux/socket_address.hpp"
#include "platform/os_error.hpp"

namespace veskaloom::platform {
namespace {

Result<void> set_int_option(int socket, int level, int option, int value) {
    if (::setsockopt(socket, level, option, &value, sizeof value) != 0) return os_error(errno);
    return {};
}

Error no_network() {
    return Error("there is no network interface to reach the game server by", ErrorKind::network_unreachable,
                 ENETUNREACH);
}

Result<UniqueFd> open_bound(int type, Ipv4Address source) {
    UniqueFd fd(::socket(AF_INET, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) return os_error(errno);
    // Port 0 leaves the choice of local port to the kernel.
    const sockaddr_in address = to_sockaddr({source, 0});
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        return os_error(errno);
    return fd;
}

}  // namespace

Result<UniqueFd> start_tcp_connect(Ipv4Address source, Ipv4Endpoint target, std::optional<u32> interface) {
    UniqueFd fd = VK_TRY(open_bound(SOCK_STREAM, source));
    if (interface) {
        // Index 0 would clear the binding instead of choosing an interface, so it is refused as
        // having no network.
        if (*interface == 0) return no_network();
        VK_TRY(set_int_option(fd.get(), SOL_SOCKET, SO_BINDTOIFINDEX, static_cast<int>(*interface)));
    }
    const sockaddr_in address = to_sockaddr(target);
    // On a non-blocking socket EINPROGRESS means the handshake has begun, not failed.
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 &&
        errno != EINPROGRESS)
        return os_error(errno);
    return fd;
}

// Meaningful once the socket polls writable. Reading SO_ERROR also clears it, so a second call
// would no longer see the same failure.
Result<void> finish_tcp_connect(int socket) {
    int pending = 0;
    socklen_t length = sizeof pending;
    if (::getsockopt(socket, SOL_SOCKET, SO_ERROR, &pending, &length) != 0) return os_error(errno);
    if (pending != 0) return os_error(pending);
    return {};
}

Result<void> set_tcp_nodelay(int socket) { return set_int_option(socket, IPPROTO_TCP, TCP_NODELAY, 1); }

Result<UniqueFd> open_udp_flow_socket(Ipv4Address source, Ipv4Endpoint target, std::optional<u32> interface) {
    UniqueFd fd = VK_TRY(open_bound(SOCK_DGRAM, source));
    if (interface) {
        if (*interface == 0) return no_network();
        VK_TRY(set_unicast_interface(fd.get(), *interface));
    }
    const sockaddr_in address = to_sockaddr(target);
    // For UDP this sends nothing: it fixes the peer, and the kernel then filters out datagrams
    // from other senders. The interface is set beforehand because the route is looked up here.
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        return os_error(errno);
    return fd;
}

Result<void> set_unicast_interface(int socket, u32 interface) {
    // The index goes in network byte order.
    return set_int_option(socket, IPPROTO_IP, IP_UNICAST_IF, static_cast<int>(htonl(interface)));
}

Result<void> send_datagram(int socket, ByteView datagram) {
    ssize_t sent;
    do {
        sent = ::send(socket, datagram.data(), datagram.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    if (sent < 0) return os_error(errno);
    return {};
}

// MSG_TRUNC makes the result the datagram's real length, which can exceed the buffer: 1500 bytes
// arriving in a 1200-byte buffer give 1500 with 1200 stored. Compare it with the buffer size
// before using the bytes; 0 is an empty datagram.
Result<std::size_t> receive_datagram(int socket, MutableByteView buffer) {
    ssize_t received;
    do {
        received = ::recv(socket, buffer.data(), buffer.size(), MSG_DONTWAIT | MSG_TRUNC);
    } while (received < 0 && errno == EINTR);
    if (received < 0) return os_error(errno);
    return static_cast<std::size_t>(received);
}

// Raises the soft limit to the hard one, which needs no privilege, and gives the soft limit then
// in force.
Result<u64> raise_open_file_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return os_error(errno);
    if (limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return os_error(errno);
    }
    return static_cast<u64>(limit.rlim_cur);
}

}  // namespace veskaloom::platform
