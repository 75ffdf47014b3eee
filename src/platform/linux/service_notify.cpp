/*
 * Sends state reports as datagrams to the Unix socket that systemd names in the environment.
 * from_environment() checks the address once and keeps it beside an unconnected socket; notify()
 * builds the kernel's form of it for each report.
 */
#include "platform/service_notify.hpp"

#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/os_error.hpp"

namespace veskaloom::platform {

Result<ServiceNotifier> ServiceNotifier::from_environment() {
    const char* value = std::getenv("NOTIFY_SOCKET");
    // Copied before the variable is removed, since getenv's pointer need not stay valid after
    // that. A second call finds no variable and ends with not_found.
    std::string address = value == nullptr ? "" : value;
    ::unsetenv("NOTIFY_SOCKET");
    if (address.empty())
        return Error("not started by systemd (NOTIFY_SOCKET is not set)", ErrorKind::not_found);
    if (address.front() == '@')
        address.front() = '\0';
    else if (address.front() != '/')
        return Error("NOTIFY_SOCKET does not name a socket", ErrorKind::invalid_input);
    if (address.size() > sizeof(sockaddr_un::sun_path) - 1)
        return Error("NOTIFY_SOCKET names a socket too long to reach", ErrorKind::invalid_input);
    UniqueFd socket(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!socket) return os_error(errno);
    return ServiceNotifier(std::move(socket), std::move(address));
}

Result<void> ServiceNotifier::notify(std::string_view report) const {
    sockaddr_un to{};
    to.sun_family = AF_UNIX;
    std::memcpy(to.sun_path, address_.data(), address_.size());
    // Counts just the bytes in use, because trailing zeros would become part of an abstract name.
    // "@abc" is stored as a zero byte and "abc", so the length is 2 + 4 = 6.
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address_.size());
    for (;;) {
        const ssize_t sent = ::sendto(socket_.get(), report.data(), report.size(), MSG_NOSIGNAL,
                                      reinterpret_cast<const sockaddr*>(&to), length);
        if (sent >= 0) return {};
        if (errno != EINTR) return os_error(errno);
    }
}

}  // namespace veskaloom::platform
