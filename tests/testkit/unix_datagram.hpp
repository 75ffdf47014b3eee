#pragma once
// A Unix datagram socket bound at a path: the service manager's end of sd_notify reports.

#include <sys/socket.h>
#include <sys/un.h>

#include <filesystem>
#include <string>

#include "platform/unique_fd.hpp"

namespace veskaloom::test {

// The socket, or an empty one when it cannot be bound at `path`.
inline platform::UniqueFd bind_unix_datagram(const std::filesystem::path& path) {
    platform::UniqueFd socket(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.string().copy(address.sun_path, sizeof address.sun_path - 1);
    if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return {};
    return socket;
}

}  // namespace veskaloom::test
