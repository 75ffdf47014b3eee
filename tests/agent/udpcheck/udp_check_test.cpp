/*
 * Checks how a UDP port on loopback is told apart as in use, refused or unknown, with real sockets
 * on ports the kernel picks. udp_listener_check is called where the answer must come from the
 * machine's real state. udp_port_answers takes the port table as an argument, so a test can hide a
 * held port from it or withhold the table altogether.
 */
#include "agent/udpcheck/udp_check.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <thread>

#include "base/async/ip.hpp"

namespace veskaloom::udpcheck {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;

constexpr Ipv4Address loopback(127, 0, 0, 1);

struct BoundSocket {
    asio::io_context io;
    // Binding to port 0 lets the kernel choose a free port, which port() reads back. The socket is
    // built from io, so io must stay declared first.
    udp::socket socket{io, async::udp_endpoint({loopback, 0})};
    u16 port() const { return socket.local_endpoint().port(); }
};

TEST(UdpPortAnswers, ListedPortIsInUseWithoutAProbe) {
    BoundSocket server;
    EXPECT_EQ(udp_listener_check(loopback, server.port()), UdpPortStatus::in_use);
    // Without this, the receive would wait forever in the very case that should pass.
    server.socket.non_blocking(true);
    u8 byte = 0;
    boost::system::error_code error;
    server.socket.receive(asio::buffer(&byte, 1), 0, error);
    EXPECT_EQ(error, asio::error::would_block) << "nothing may be sent to a listed port";
}

TEST(UdpPortAnswers, PortWithoutListenerIsRefused) {
    u16 port = 0;
    {
        // The inner scope closes the socket before the check, leaving a port number that nobody
        // holds.
        BoundSocket closed;
        port = closed.port();
    }
    EXPECT_EQ(udp_listener_check(loopback, port), UdpPortStatus::refused);
}

TEST(UdpPortAnswers, AnAnswerCountsLikeSilence) {
    BoundSocket echo;
    std::atomic<bool> answered{false};
    // This thread blocks until a datagram arrives, so the join below depends on the probe really
    // being sent.
    std::thread server([&] {
        u8 byte[16];
        udp::endpoint from;
        boost::system::error_code error;
        echo.socket.receive_from(asio::buffer(byte), from, 0, error);
        if (!error) echo.socket.send_to(asio::buffer("x", 1), from, 0, error);
        answered = !error;
    });
    // An empty port table: the probe is sent even though the port is held.
    const std::vector<platform::UsedPort> none;
    EXPECT_EQ(udp_port_answers(loopback, echo.port(), none), UdpPortStatus::unknown);
    server.join();
    EXPECT_TRUE(answered);

    // Bound but never read: the probe gets neither a reply nor a refusal.
    BoundSocket silent;
    EXPECT_EQ(udp_port_answers(loopback, silent.port(), none), UdpPortStatus::unknown);
}

TEST(UdpPortAnswers, WithoutAPortTableNothingCanBeTold) {
    EXPECT_EQ(udp_port_answers(loopback, 9, std::nullopt), UdpPortStatus::unknown);
}

TEST(LocalIpv4Probe, NeverGivesLoopbackOrTheAnyAddress) {
    if (std::optional<Ipv4Address> address = local_ipv4_probe()) {
        EXPECT_FALSE(address->is_loopback());
        EXPECT_FALSE(address->is_unspecified());
    }
}

}  // namespace
}  // namespace veskaloom::udpcheck
