// The PROXY headers against a real consumer: haproxy with accept-proxy on its bind, in front of
// an echo server, logs the player address each header names.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <fstream>
#include <thread>

#include "agent/datapath/proxy_header.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace veskaloom::datapath {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

const asio::ip::address_v4 k_loopback = asio::ip::address_v4::loopback();

// Echoes every connection back until its end, one at a time.
class EchoServer {
public:
    EchoServer() : acceptor_(io_, tcp::endpoint(k_loopback, 0)) {
        thread_ = std::thread([this] {
            while (!stopping_) {
                tcp::socket socket(io_);
                boost::system::error_code error;
                acceptor_.accept(socket, error);
                if (error) return;
                std::array<char, 1024> buffer;
                while (true) {
                    const std::size_t got = socket.read_some(asio::buffer(buffer), error);
                    if (error) break;
                    asio::write(socket, asio::buffer(buffer.data(), got), error);
                }
            }
        });
    }
    ~EchoServer() {
        stopping_ = true;
        tcp::socket waker(io_);
        boost::system::error_code ignored;
        waker.connect(acceptor_.local_endpoint(), ignored);
        waker.close(ignored);
        thread_.join();
    }
    u16 port() const { return acceptor_.local_endpoint().port(); }

private:
    asio::io_context io_;
    tcp::acceptor acceptor_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

u16 free_port() {
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(k_loopback, 0));
    return acceptor.local_endpoint().port();
}

// haproxy in the foreground with a generated configuration, its log on standard output.
class Haproxy {
public:
    Haproxy(const test::TempDir& dir, u16 echo_port) : port_(free_port()), log_(dir / "haproxy.log") {
        const auto config = dir / "haproxy.cfg";
        test::write_text(config,
                         "global\n"
                         "    log stdout format raw local0 info\n"
                         "defaults\n"
                         "    mode tcp\n"
                         "    log global\n"
                         "    timeout connect 2s\n"
                         "    timeout client 5s\n"
                         "    timeout server 5s\n"
                         "frontend players\n"
                         "    bind 127.0.0.1:" +
                             std::to_string(port_) +
                             " accept-proxy\n"
                             "    log-format \"player %ci:%cp\"\n"
                             "    default_backend game\n"
                             "backend game\n"
                             "    server echo 127.0.0.1:" +
                             std::to_string(echo_port) + "\n");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, log_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        const std::string config_text = config.string();
        const char* argv[] = {HAPROXY_PROGRAM, "-db", "-f", config_text.c_str(), nullptr};
        running_ =
            posix_spawn(&pid_, HAPROXY_PROGRAM, &actions, nullptr, const_cast<char**>(argv), environ) == 0;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Haproxy() {
        if (!running_) return;
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }

    bool running() const { return running_; }
    u16 port() const { return port_; }
    std::string log() const { return test::read_text(log_); }

private:
    u16 port_;
    std::filesystem::path log_;
    pid_t pid_ = -1;
    bool running_ = false;
};

tcp::socket connect_when_listening(asio::io_context& io, u16 port) {
    const auto limit = Clock::now() + std::chrono::seconds(10);
    while (true) {
        tcp::socket socket(io);
        boost::system::error_code error;
        socket.connect(tcp::endpoint(k_loopback, port), error);
        if (!error || Clock::now() > limit) return socket;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

TEST(ProxyHeaderToHaproxy, V1AndV2NameThePlayer) {
    if (std::string_view(HAPROXY_PROGRAM).empty() || !std::filesystem::exists(HAPROXY_PROGRAM))
        GTEST_SKIP() << "haproxy is not installed (scripts/setup installs it)";
    test::TempDir dir;
    EchoServer echo;
    Haproxy haproxy(dir, echo.port());
    ASSERT_TRUE(haproxy.running());

    struct Case {
        config::ProxyProtocol version;
        Ipv4Endpoint player;
    };
    const Ipv4Endpoint edge{{198, 51, 100, 2}, 25565};
    for (const Case c : {Case{config::ProxyProtocol::v1, {{203, 0, 113, 7}, 51000}},
                         Case{config::ProxyProtocol::v2, {{192, 0, 2, 44}, 40001}}}) {
        SCOPED_TRACE(static_cast<int>(c.version));
        asio::io_context io;
        tcp::socket socket = connect_when_listening(io, haproxy.port());
        ASSERT_TRUE(socket.is_open());
        const ByteBuffer header = build_proxy_header(c.version, c.player, edge);
        const std::string ping = "ping";
        asio::write(socket, asio::buffer(header));
        asio::write(socket, asio::buffer(ping));
        std::string echoed(ping.size(), '\0');
        asio::read(socket, asio::buffer(echoed));
        EXPECT_EQ(echoed, ping);  // the header went no further than haproxy
        socket.close();

        const std::string expected = "player " + c.player.to_string();
        const auto limit = Clock::now() + std::chrono::seconds(10);
        while (haproxy.log().find(expected) == std::string::npos && Clock::now() < limit)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_NE(haproxy.log().find(expected), std::string::npos) << haproxy.log();
    }
}

}  // namespace
}  // namespace veskaloom::datapath
