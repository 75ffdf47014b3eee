// The agent's initiator and our responder complete a handshake over real UDP sockets on loopback.

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <chrono>

#include "proto/handshake/handshake.hpp"
#include "proto/handshake/handshake_test_support.hpp"

namespace veskaloom::handshake {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using test::k_pop_id;
using test::Peers;

// Receives one datagram on `socket`, waiting at most five seconds.
ByteBuffer receive_one(asio::io_context& io, udp::socket& socket, udp::endpoint& sender) {
    // The extra byte makes an oversized datagram arrive longer than the limit; in a buffer of
    // exactly the limit it would be cut and look valid.
    ByteBuffer buffer(proto::k_max_datagram_len + 1);
    std::size_t received = 0;
    bool done = false;
    socket.async_receive_from(asio::buffer(buffer), sender,
                              [&](const boost::system::error_code& error, std::size_t size) {
                                  EXPECT_FALSE(error) << error.message();
                                  received = size;
                                  done = true;
                              });
    // A context that has run out of work stays stopped, so without restart() the second call would
    // return from run_for at once.
    io.restart();
    // Returns as soon as the handler has run, so the full five seconds pass only when nothing
    // arrives.
    io.run_for(std::chrono::seconds(5));
    if (!done) socket.cancel();
    EXPECT_TRUE(done) << "no datagram within five seconds";
    buffer.resize(received);
    return buffer;
}

TEST(HandshakeOverUdp, ResponderAndInitiatorAgreeOnASession) {
    asio::io_context io;
    // Port 0 lets the system pick a free port for each socket.
    const udp::endpoint loopback(asio::ip::address_v4::loopback(), 0);
    udp::socket agent(io, loopback);
    udp::socket pop(io, loopback);
    Peers peers;

    TimestampRecord timestamps;
    InitiationPayload content = Peers::payload();
    content.timestamp = tai64n_timestamp(timestamps.next(read_wall_clock()));
    Initiation initiation = peers.initiate(content);
    agent.send_to(asio::buffer(initiation.datagram), pop.local_endpoint());

    udp::endpoint agent_address;
    // The source address filled in here becomes both the reply's destination and the port of the
    // reflexive address in the grant.
    const ByteBuffer request = receive_one(io, pop, agent_address);
    auto received = read_handshake_initiation(peers.pop(), k_pop_id, request);
    ASSERT_TRUE(received.has_value()) << received.error().text();
    EXPECT_EQ(received->payload.name, "0.1.0");
    EXPECT_EQ(received->payload.timestamp, content.timestamp);

    AcceptedSession grant;
    grant.session_id = 99;
    std::fill_n(grant.mac_key.data(), grant.mac_key.size(), 0x33);
    grant.envelope_version = 1;
    grant.reflexive = ReflexiveAddress{{127, 0, 0, 1}, agent_address.port()};
    auto reply = build_handshake_reply(*received, grant, peers.random);
    ASSERT_TRUE(reply.has_value()) << reply.error().text();
    pop.send_to(asio::buffer(*reply), agent_address);

    udp::endpoint pop_address;
    const ByteBuffer answer = receive_one(io, agent, pop_address);
    // The agent reads the reply with the state made alongside its initiation, so that object must
    // be kept until here.
    auto session = parse_handshake_reply(initiation.state, answer);
    ASSERT_TRUE(session.has_value()) << session.error().text();
    // std::get throws if the reply holds another alternative, which gtest reports as a failure.
    const auto& accepted = std::get<AcceptedSession>(*session);
    EXPECT_EQ(accepted.session_id, 99u);
    EXPECT_TRUE(constant_time_equal(accepted.mac_key.view(), grant.mac_key.view()));
    // Nothing rewrites ports on loopback, so the port the PoP saw is the agent's own.
    EXPECT_EQ(accepted.reflexive->port, agent.local_endpoint().port());
}

}  // namespace
}  // namespace veskaloom::handshake
