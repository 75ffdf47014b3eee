#include "platform/udp_socket.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>

#include "platform/linux/inet_address.hpp"
#include "platform/socket_options.hpp"

namespace veskaloom::platform {

namespace {

Result<UniqueFd> bound_udp_socket() {
    UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd) return Error::from_os(errno);
    const sockaddr_in any = detail::to_sockaddr({});
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0)
        return Error::from_os(errno);
    return fd;
}

Result<void> sent(ssize_t result) {
    if (result < 0) return Error::from_os(errno);
    return {};
}

}  // namespace

Result<UniqueFd> open_link_socket(Ipv4Endpoint pop) {
    UniqueFd fd = VK_TRY(bound_udp_socket());
    enable_mtu_probing(fd.get());
    const sockaddr_in address = detail::to_sockaddr(pop);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        return Error::from_os(errno);
    return fd;
}

Result<UniqueFd> open_udp_socket() { return bound_udp_socket(); }

Result<UniqueFd> duplicate_socket(int socket) {
    UniqueFd copy(::fcntl(socket, F_DUPFD_CLOEXEC, 0));
    if (!copy) return Error::from_os(errno);
    return copy;
}

Result<ReceivedDatagram> receive_datagram(int socket, MutableByteView buffer) {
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
    if (from.ss_family == AF_INET)
        received.from = detail::from_sockaddr(reinterpret_cast<const sockaddr_in&>(from));
    return received;
}

Result<void> send_datagram(int socket, ByteView datagram) {
    return sent(::send(socket, datagram.data(), datagram.size(), MSG_NOSIGNAL | MSG_DONTWAIT));
}

Result<void> send_datagram_to(int socket, ByteView datagram, Ipv4Endpoint to) {
    const sockaddr_in address = detail::to_sockaddr(to);
    return sent(::sendto(socket, datagram.data(), datagram.size(), MSG_NOSIGNAL | MSG_DONTWAIT,
                         reinterpret_cast<const sockaddr*>(&address), sizeof address));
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
