// The PROXY headers against a real consumer: haproxy with accept-proxy on its bind, in front of
// an echo server, logs the player address each header names.

#include "testkit/haproxy.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <thread>

#include "agent/datapath/proxy_header.hpp"

namespace veskaloom::datapath {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

const asio::ip::address_v4 k_loopback = asio::ip::address_v4::loopback();

// Echoes every connection back until its end, one at a time.
class EchoServer {
public:
    // Port 0 lets the system pick a free port. The acceptor is listening once it is built, so
    // clients can connect before the thread reaches accept. The thread starts in the body, after
    // every field it uses has been built.
    EchoServer() : acceptor_(io_, tcp::endpoint(k_loopback, 0)) {
        thread_ = std::thread([this] {
            // The flag is looked at only between connections; a blocked accept or read doesn't
            // notice it.
            while (!stopping_) {
                tcp::socket socket(io_);
                boost::system::error_code error;
                acceptor_.accept(socket, error);
                if (error) return;
                std::array<char, 1024> buffer;
                while (true) {
                    // The end of a connection arrives as an error, which leaves the inner loop and
                    // goes back for the next client.
                    const std::size_t got = socket.read_some(asio::buffer(buffer), error);
                    if (error) break;
                    asio::write(socket, asio::buffer(buffer.data(), got), error);
                }
            }
        });
    }
    // The order matters: the flag is set first, then a connection wakes the blocked accept, and
    // closing it ends the echo loop so that the thread sees the flag. Without the waker, join
    // would wait forever. A client that is still connected also holds up the join.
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
    // Atomic because the destructor sets it on one thread while the echo thread reads it.
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

// Binds to port 0 to learn a free number. The acceptor closes on return, which leaves the port for
// haproxy to bind.
u16 free_port() {
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(k_loopback, 0));
    return acceptor.local_endpoint().port();
}

// A program that has just started may not be listening yet, so this tries again every 50 ms for
// about ten seconds, with a fresh socket each time. After the limit the last socket is returned
// whatever its result.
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
    // Without the program the test is skipped, not failed.
    if (std::string_view(HAPROXY_PROGRAM).empty() || !std::filesystem::exists(HAPROXY_PROGRAM))
        GTEST_SKIP() << "haproxy is not installed (scripts/setup installs it)";
    test::TempDir dir;
    // The echo server comes first because haproxy needs its port. Locals are destroyed in reverse,
    // so the haproxy object goes before the echo server and the folder it was given.
    EchoServer echo;
    const u16 port = free_port();
    test::SpawnedProgram haproxy = test::start_haproxy(dir, HAPROXY_PROGRAM, port, echo.port());
    ASSERT_TRUE(haproxy.running());

    struct Case {
        config::ProxyProtocol version;
        Ipv4Endpoint player;
    };
    const Ipv4Endpoint edge{{198, 51, 100, 2}, 25565};
    // Each version names a different player, so the log line left by the first can't satisfy the
    // wait for the second.
    for (const Case c : {Case{config::ProxyProtocol::v1, {{203, 0, 113, 7}, 51000}},
                         Case{config::ProxyProtocol::v2, {{192, 0, 2, 44}, 40001}}}) {
        SCOPED_TRACE(static_cast<int>(c.version));
        asio::io_context io;
        tcp::socket socket = connect_when_listening(io, port);
        ASSERT_TRUE(socket.is_open());
        const ByteBuffer header = build_proxy_header(c.version, c.player, edge);
        const std::string ping = "ping";
        // The header has to be the first bytes on the connection, ahead of any payload.
        asio::write(socket, asio::buffer(header));
        asio::write(socket, asio::buffer(ping));
        std::string echoed(ping.size(), '\0');
        // Reads exactly four bytes. If haproxy passed the v1 header on, they would be `PROX` and
        // not `ping`.
        asio::read(socket, asio::buffer(echoed));
        EXPECT_EQ(echoed, ping);  // the header went no further than haproxy
        // By default haproxy logs a connection when its session ends, so the close comes before
        // the wait. It also frees the echo server, which serves one client at a time.
        socket.close();

        EXPECT_TRUE(haproxy.wait_for_log("player " + c.player.to_string())) << haproxy.log();
    }
}

}  // namespace
}  // namespace veskaloom::datapath
