#pragma once
// The socket that systemd would listen on for a service's reports (READY=1, STATUS=...).

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "platform/unique_fd.hpp"
#include "testkit/unix_datagram.hpp"

namespace veskaloom::test {

class NotifySocket {
public:
    explicit NotifySocket(const std::filesystem::path& path)
        : path_(path), socket_(bind_unix_datagram(path)) {
        if (!socket_) ADD_FAILURE() << "cannot bind " << path;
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
