#pragma once
// A local app server on a loop thread of its own, on a real listening socket, and a blocking
// HTTP client (Beast's) that talks to it as a browser or a script would.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "agent/local/embedded_table.hpp"
#include "agent/local/local_server.hpp"
#include "base/async/ip.hpp"
#include "platform/tcp_listener.hpp"
#include "running_server.hpp"

namespace veskaloom::local {

namespace test {
// The files of tests/agent/local/sample_web, and the built-in fallback page alone.
EmbeddedTable sample_web_files();
EmbeddedTable fallback_web_files();
}  // namespace test

namespace test {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;

inline constexpr std::string_view k_token =
    "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
inline constexpr Ipv4Address k_loopback(127, 0, 0, 1);

// A server with the token k_token and the sample files, by default on 127.0.0.1 with a port of
// the system's choice; `setup` may change it before it serves.
class LocalApp {
public:
    explicit LocalApp(const std::function<void(LocalServer&)>& setup = {})
        : LocalApp(listen_on({k_loopback, 0}), setup) {}

    LocalApp(platform::UniqueFd listener, const std::function<void(LocalServer&)>& setup = {}) {
        port_ = local_port(listener.get());
        LocalServerContext context;
        context.port = port_;
        std::shared_ptr<LocalServer> server = new_local_server(port_, std::string(k_token), nullptr,
                                                               std::move(context), runtime::new_event_log());
        server->web_files = test::sample_web_files();
        if (setup) setup(*server);
        running_.emplace(std::move(listener), std::move(server));
    }

    static platform::UniqueFd listen_on(Ipv4Endpoint at) {
        Result<platform::UniqueFd> listener = platform::listen_tcp(at);
        EXPECT_TRUE(listener) << listener.error().to_string();
        return listener ? listener.release_value() : platform::UniqueFd();
    }

    u16 port() const { return port_; }
    LocalServer& server() { return running_->server(); }
    std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
    std::string origin() const { return "http://" + host(); }

    // Of an IPv4 or IPv6 listener.
    static u16 local_port(int listener) {
        sockaddr_storage address{};
        socklen_t size = sizeof address;
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size);
        return ntohs(address.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&address)->sin6_port
                                                   : reinterpret_cast<sockaddr_in*>(&address)->sin_port);
    }

private:
    u16 port_ = 0;
    std::optional<RunningServer> running_;
};

using Reply = beast::http::response<beast::http::string_body>;

// One blocking connection; every read gives up after 15 s.
class Client {
public:
    explicit Client(u16 port, Ipv4Address from = k_loopback, Ipv4Address to = k_loopback) : socket_(io_) {
        socket_.open(tcp::v4());
        socket_.bind(async::tcp_endpoint({from, 0}));
        const timeval limit{15, 0};
        ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        socket_.connect(async::tcp_endpoint({to, port}));
    }

    void send(std::string_view bytes) {
        boost::system::error_code error;
        asio::write(socket_, asio::buffer(bytes), error);
    }

    // The next answer; none when the connection ends (or breaks) first. `head` reads the answer
    // to a HEAD request.
    std::optional<Reply> receive(bool head = false) {
        beast::http::response_parser<beast::http::string_body> parser;
        parser.body_limit(1 << 20);
        parser.skip(head);
        boost::system::error_code error;
        beast::http::read(socket_, buffer_, parser, error);
        if (error) return std::nullopt;
        return parser.release();
    }

    std::optional<Reply> ask(std::string_view request, bool head = false) {
        send(request);
        return receive(head);
    }

    // Whether the server ends the connection, without answering, within the read limit.
    bool closed_without_answer() {
        std::array<char, 256> scratch{};
        boost::system::error_code error;
        const std::size_t read = socket_.read_some(asio::buffer(scratch), error);
        return read == 0 && buffer_.size() == 0 &&
               (error == asio::error::eof || error == asio::error::connection_reset);
    }

    tcp::socket& socket() { return socket_; }

private:
    asio::io_context io_;
    tcp::socket socket_;
    beast::flat_buffer buffer_;
};

// "GET <target> HTTP/1.1" with the given header lines (each ending in "\r\n") and an empty line.
inline std::string request_text(std::string_view method, std::string_view target, std::string_view headers) {
    return std::string(method) + " " + std::string(target) + " HTTP/1.1\r\n" + std::string(headers) + "\r\n";
}

}  // namespace test
}  // namespace veskaloom::local
