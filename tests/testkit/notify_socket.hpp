#pragma once
// The socket that systemd would listen on for a service's reports (READY=1, STATUS=...).

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>

#include "platform/unique_fd.hpp"

namespace veskaloom::test {

class NotifySocket {
public:
    explicit NotifySocket(const std::filesystem::path& path) : path_(path) {
        socket_.reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        if (::bind(socket_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
            ADD_FAILURE() << "cannot bind " << path;
    }

    const std::filesystem::path& path() const { return path_; }

    // The next report, or "nothing" when none comes in time.
    std::string next(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        pollfd ready{socket_.get(), POLLIN, 0};
        if (::poll(&ready, 1, static_cast<int>(limit.count())) <= 0) return "nothing";
        char buffer[512];
        const ssize_t n = ::recv(socket_.get(), buffer, sizeof buffer, 0);
        return n < 0 ? "error" : std::string(buffer, static_cast<std::size_t>(n));
    }

private:
    std::filesystem::path path_;
    platform::UniqueFd socket_;
};

}  // namespace veskaloom::test
