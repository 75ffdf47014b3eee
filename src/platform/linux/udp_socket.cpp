#include "platform/udp_socket.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>

#include "platform/linux/socket_address.hpp"

namespace veskaloom::platform {

Result<UniqueFd> open_udp_socket() {
    UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd) return Error::from_os(errno);
    const sockaddr_in any = to_sockaddr({});
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0)
        return Error::from_os(errno);
    return fd;
}

Result<void> connect_udp_socket(int socket, Ipv4Endpoint to) {
    const sockaddr_in address = to_sockaddr(to);
    if (::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        return Error::from_os(errno);
    return {};
}

Result<UniqueFd> duplicate_socket(int socket) {
    UniqueFd copy(::fcntl(socket, F_DUPFD_CLOEXEC, 0));
    if (!copy) return Error::from_os(errno);
    return copy;
}

Result<ReceivedDatagram> receive_datagram_from(int socket, MutableByteView buffer) {
    sockaddr_storage from{};
    socklen_t from_length = sizeof from;
    ssize_t size;
    do {
        size = ::recvfrom(socket, buffer.data(), buffer.size(), MSG_TRUNC, reinterpret_cast<sockaddr*>(&from),
                          &from_length);
    } while (size < 0 && errno == EINTR);
    if (size < 0) return Error::from_os(errno);
    ReceivedDatagram received;
    received.size = static_cast<std::size_t>(size);
    if (from.ss_family == AF_INET) received.from = from_sockaddr(reinterpret_cast<const sockaddr_in&>(from));
    return received;
}

Result<void> send_datagram_to(int socket, ByteView datagram, Ipv4Endpoint to) {
    const sockaddr_in address = to_sockaddr(to);
    ssize_t sent;
    do {
        sent = ::sendto(socket, datagram.data(), datagram.size(), MSG_NOSIGNAL | MSG_DONTWAIT,
                        reinterpret_cast<const sockaddr*>(&address), sizeof address);
    } while (sent < 0 && errno == EINTR);
    if (sent < 0) return Error::from_os(errno);
    return {};
}

bool is_lost_path_error(const Error& error) {
    switch (error.os_error()) {
        case EINVAL:
        case EADDRNOTAVAIL:
        case ENETDOWN:
        case ENETUNREACH: return true;
        default: return false;
    }
}

}  // namespace veskaloom::platform
