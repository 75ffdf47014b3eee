#pragma once
// Game servers for tests on 127.0.0.1 (or any local address): blocking sockets served by a
// thread of their own, each with the handler the test gives. Closing the server (or destroying
// it) ends its thread.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "base/bytes.hpp"
#include "base/ipv4.hpp"
#include "platform/unique_fd.hpp"

namespace veskaloom::test {

inline sockaddr_in socket_address(Ipv4Endpoint endpoint) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(endpoint.port);
    address.sin_addr.s_addr = htonl(endpoint.address.to_u32());
    return address;
}

inline Ipv4Endpoint endpoint_of(const sockaddr_in& address) {
    return {Ipv4Address(ntohl(address.sin_addr.s_addr)), ntohs(address.sin_port)};
}

// The address a socket is bound to.
inline Ipv4Endpoint local_endpoint_of(int socket) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length);
    return endpoint_of(address);
}

inline platform::UniqueFd bound_socket(int type, Ipv4Endpoint at) {
    platform::UniqueFd socket(::socket(AF_INET, type | SOCK_CLOEXEC, 0));
    const int on = 1;
    ::setsockopt(socket.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    const sockaddr_in address = socket_address(at);
    if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return {};
    return socket;
}

// Sends all of `bytes`; false when the peer went.
inline bool send_all(int socket, ByteView bytes) {
    while (!bytes.empty()) {
        const ssize_t sent = ::send(socket, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent <= 0) return false;
        bytes = bytes.subspan(static_cast<std::size_t>(sent));
    }
    return true;
}

// Reads exactly `count` bytes, fewer when the stream ends or fails first.
inline ByteBuffer receive_exactly(int socket, std::size_t count) {
    ByteBuffer bytes(count);
    std::size_t got = 0;
    while (got < count) {
        const ssize_t read = ::recv(socket, bytes.data() + got, count - got, 0);
        if (read <= 0) break;
        got += static_cast<std::size_t>(read);
    }
    bytes.resize(got);
    return bytes;
}

// Waits until something accepts TCP connections at `at` (a program just started); false after
// `limit`. The connection it makes is closed at once.
inline bool wait_for_tcp_listener(Ipv4Endpoint at,
                                  std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    const sockaddr_in address = socket_address(at);
    for (;;) {
        platform::UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
            return true;
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// A TCP server: each accepted connection is handed to the handler on the server's thread, one
// after the other, with the peer's address.
class TcpTestServer {
public:
    using Handler = std::function<void(platform::UniqueFd connection, Ipv4Endpoint peer)>;

    // `backlog` 0 keeps the accept queue at its smallest, for tests that fill it.
    TcpTestServer(Ipv4Endpoint at, Handler handler, int backlog = 16)
        : listener_(bound_socket(SOCK_STREAM, at)) {
        ::listen(listener_.get(), backlog);
        thread_ = std::thread([this, handler = std::move(handler)] {
            for (;;) {
                sockaddr_in peer{};
                socklen_t length = sizeof peer;
                platform::UniqueFd connection(
                    ::accept4(listener_.get(), reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC));
                if (!connection) return;
                handler(std::move(connection), endpoint_of(peer));
            }
        });
    }
    ~TcpTestServer() { close(); }

    void close() {
        if (!thread_.joinable()) return;
        ::shutdown(listener_.get(), SHUT_RDWR);
        thread_.join();
    }
    int listener() const { return listener_.get(); }

private:
    platform::UniqueFd listener_;
    std::thread thread_;
};

// A UDP server: the handler gets each datagram with its sender and gives the reply (none when
// empty).
class UdpTestServer {
public:
    using Handler = std::function<ByteBuffer(ByteView datagram, Ipv4Endpoint from)>;

    UdpTestServer(Ipv4Endpoint at, Handler handler) : socket_(bound_socket(SOCK_DGRAM, at)) {
        thread_ = std::thread([this, handler = std::move(handler)] {
            ByteBuffer buffer(65536);
            for (;;) {
                sockaddr_in from{};
                socklen_t length = sizeof from;
                const ssize_t got = ::recvfrom(socket_.get(), buffer.data(), buffer.size(), 0,
                                               reinterpret_cast<sockaddr*>(&from), &length);
                if (got < 0 || closing_) return;
                const ByteBuffer reply =
                    handler(ByteView(buffer).first(static_cast<std::size_t>(got)), endpoint_of(from));
                if (!reply.empty())
                    ::sendto(socket_.get(), reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from),
                             length);
            }
        });
    }
    ~UdpTestServer() {
        closing_ = true;
        // A datagram to itself ends the wait.
        sockaddr_in self{};
        socklen_t length = sizeof self;
        ::getsockname(socket_.get(), reinterpret_cast<sockaddr*>(&self), &length);
        platform::UniqueFd waker(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        ::sendto(waker.get(), "", 0, 0, reinterpret_cast<const sockaddr*>(&self), length);
        thread_.join();
    }

private:
    platform::UniqueFd socket_;
    std::atomic<bool> closing_ = false;
    std::thread thread_;
};

}  // namespace veskaloom::test
