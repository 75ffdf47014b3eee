// The front listener on loopback: only a connection from a port that the engine's data path
// opened is served; any other local program is turned away once it has sent its header.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <thread>

#include "agent/boost/bed/pop_lists.hpp"
#include "agent/boost/front.hpp"
#include "base/async/loop.hpp"
#include "base/async/oneshot.hpp"
#include "platform/tcp_listener.hpp"
#include "testkit/run_task.hpp"

namespace veskaloom::boost {
namespace {

// The data path's header for a connection to 198.51.100.1:25565.
constexpr std::array<u8, k_front_header_size> k_header{
    0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D, 0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A, 0x21, 0x11,
    0x00, 0x0C, 10,   255,  79,   1,    198,  51,   100,  1,    0xc3, 0x50, 0x63, 0xdd};

// A client socket bound to a port of 127.0.0.1 before it connects.
platform::UniqueFd bound_client() {
    platform::UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(socket.get(), reinterpret_cast<const sockaddr*>(&at), sizeof at), 0);
    return socket;
}

u16 port_of(int socket) {
    sockaddr_in at{};
    socklen_t length = sizeof at;
    ::getsockname(socket, reinterpret_cast<sockaddr*>(&at), &length);
    return ntohs(at.sin_port);
}

// Connects to the front and sends the header; true when the front closes the connection within
// `limit`, false when it keeps it open.
bool closed_after_header(int socket, Ipv4Endpoint front, int limit_ms) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(front.address.to_u32());
    to.sin_port = htons(front.port);
    EXPECT_EQ(::connect(socket, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
    EXPECT_EQ(::send(socket, k_header.data(), k_header.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(k_header.size()));
    pollfd ready{socket, POLLIN, 0};
    if (::poll(&ready, 1, limit_ms) <= 0) return false;
    u8 byte = 0;
    return ::recv(socket, &byte, 1, 0) <= 0;
}

TEST(FrontListener, ServesOnlyConnectionsFromPortsTheDataPathOpened) {
    Result<platform::UniqueFd> listener = platform::listen_tcp({Ipv4Address(127, 0, 0, 1), 0});
    ASSERT_TRUE(listener) << listener.error().to_string();
    const Result<Ipv4Endpoint> front = platform::local_endpoint(listener->get());
    ASSERT_TRUE(front);

    const platform::UniqueFd data_path = bound_client();
    const platform::UniqueFd stranger = bound_client();
    auto peers = std::make_shared<FrontPeers>();
    std::shared_ptr<WayProber> prober = new_way_prober(std::nullopt);
    test::install_table(
        *prober, test::ListSigner().sign(1, {{.id = 1, .pairs = {{1, test::game_address(1)}}}}), {{1, 40.0}});
    peers->expect(port_of(data_path.get()), 1);

    auto [done, finished] = async::make_oneshot<bool>();
    std::thread front_thread([&, finished = std::move(finished)]() mutable {
        async::Loop loop;
        async::BlockingPool pool(1);
        veskaloom::test::run(
            loop,
            [](platform::UniqueFd socket, std::shared_ptr<WayProber> ways,
               std::shared_ptr<FrontPeers> expected, async::BlockingPool& jobs,
               async::OneShotReceiver<bool> end) -> async::Task<void> {
                const async::Executor executor = co_await ::boost::asio::this_coro::executor;
                const async::AbortOnDrop serving(
                    async::spawn(executor, run_front_listener(std::move(socket), std::move(ways),
                                                              std::move(expected), jobs))
                        .abort_handle());
                (void)co_await end.recv();
            }(std::move(*listener), prober, peers, pool, std::move(finished)));
    });

    EXPECT_TRUE(closed_after_header(stranger.get(), *front, 2000)) << "another program is turned away";
    EXPECT_FALSE(closed_after_header(data_path.get(), *front, 300))
        << "the data path's connection waits for the "
           "player's first bytes";
    (void)done.send(true);
    front_thread.join();
}

}  // namespace
}  // namespace veskaloom::boost
