// The runtime's sockets toward the PoPs on real UDP sockets on loopback, read by their tasks
// on a real loop.

#include "agent/runtime/pop_socket_set.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/udp.hpp>

#include "base/async/loop.hpp"
#include "base/async/time.hpp"
#include "platform/udp_socket.hpp"
#include "testkit/run_task.hpp"

namespace veskaloom::runtime {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// An empty outer optional means the deadline passed, an empty inner one that the channel gave
// nothing; both come back as no command. A test that expects silence therefore waits out the full
// `limit`, two seconds unless told otherwise.
async::Task<std::optional<RuntimeCommand>> next_command(async::Receiver<RuntimeCommand>& inbox,
                                                        std::chrono::milliseconds limit = 2s) {
    std::optional<std::optional<RuntimeCommand>> got =
        co_await async::with_deadline(std::chrono::steady_clock::now() + limit, inbox.recv());
    if (!got) co_return std::nullopt;
    co_return std::move(*got);
}

// A PoP: a blocking UDP socket on 127.0.0.1.
struct Peer {
    // Port 0 lets the system pick a free port, and endpoint() reads the picked one back, so tests
    // need no agreed port number.
    Peer() : socket(io, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0)) {}
    Ipv4Endpoint endpoint() const { return {Ipv4Address(127, 0, 0, 1), socket.local_endpoint().port()}; }
    // The next datagram's sender.
    asio::ip::udp::endpoint receive() {
        // The content is thrown away: callers want the sender, which is how they learn the port of
        // the agent's socket. The call blocks with no time limit, so send something to this peer
        // first.
        std::array<char, 4096> buffer;
        asio::ip::udp::endpoint from;
        socket.receive_from(asio::buffer(buffer), from);
        return from;
    }
    void send(std::size_t size, const asio::ip::udp::endpoint& to) {
        const std::string bytes(size, 'd');
        socket.send_to(asio::buffer(bytes), to);
    }

    // Declared before the socket, which is built on it and must be destroyed first.
    asio::io_context io;
    asio::ip::udp::socket socket;
};

// Holds one set of sockets, the channel its readers write to, and the loop that runs them. The
// tests themselves are plain blocking code; the readers make progress while run() turns the loop
// inside next(), open() or close().
class PopSocketSetTest : public testing::Test {
protected:
    PopSocketSetTest() {
        auto [sender, receiver] = async::make_channel<RuntimeCommand>(k_command_channel_capacity);
        commands.emplace(std::move(sender));
        inbox.emplace(std::move(receiver));
        measure = platform::open_udp_socket().release_value();
        // The set sends measurements through a duplicate, so its descriptor and `measure` stand
        // for one socket with one port. A reply to what the set sent can then be read through
        // `measure`.
        sockets.emplace(loop.executor(), *commands,
                        platform::duplicate_socket(measure.get()).release_value());
    }

    std::optional<RuntimeCommand> next() { return veskaloom::test::run(loop, next_command(*inbox)); }

    // Sockets are opened and closed on their loop's thread while it runs, as the runtime does:
    // a replaced socket's reader is aborted there.
    bool open(u64 link_id, Ipv4Endpoint pop) {
        return veskaloom::test::run(loop, opening(*sockets, link_id, pop));
    }
    void close(u64 link_id) { veskaloom::test::run(loop, closing(*sockets, link_id)); }

    static async::Task<bool> opening(PopSocketSet& set, u64 link_id, Ipv4Endpoint pop) {
        co_return set.open_link_socket(link_id, pop).has_value();
    }
    static async::Task<void> closing(PopSocketSet& set, u64 link_id) {
        set.close_link_socket(link_id);
        co_return;
    }

    // The order of these members matters: the set is declared last, so it is destroyed first,
    // while the loop and the channel it was built with still exist.
    async::Loop loop;
    std::optional<async::Sender<RuntimeCommand>> commands;
    std::optional<async::Receiver<RuntimeCommand>> inbox;
    platform::UniqueFd measure;
    std::optional<PopSocketSet> sockets;
};

TEST_F(PopSocketSetTest, ALinksDatagramsComeInWholeAndOneTooLargeIsDropped) {
    Peer pop;
    ASSERT_TRUE(open(4, pop.endpoint()));
    ASSERT_TRUE(sockets->has_link_socket(4));
    const ByteBuffer hello{1, 2, 3};
    EXPECT_EQ(sockets->send_on_link(4, hello), PopSockets::SendOutcome::sent);
    // The agent's socket has a port the test cannot know beforehand. Its first datagram shows the
    // peer where to send.
    const asio::ip::udp::endpoint agent = pop.receive();

    // The oversized datagram goes first. If it were delivered, whole or cut, it would be the first
    // command; getting the one of exactly the buffer's size instead shows that one byte more is
    // dropped and that the limit itself still fits.
    pop.send(k_reader_buffer_size + 1, agent);
    pop.send(k_reader_buffer_size, agent);
    const std::optional<RuntimeCommand> command = next();
    ASSERT_TRUE(command);
    const auto* datagram = std::get_if<LinkDatagram>(&command->value);
    ASSERT_TRUE(datagram);
    EXPECT_EQ(datagram->socket_id, 4u);
    EXPECT_EQ(datagram->data.size(), k_reader_buffer_size) << "the larger one never came in, not even cut";
    EXPECT_FALSE(next());
}

TEST_F(PopSocketSetTest, AReplacedSocketsReaderStopsAndAClosedOneTakesNothing) {
    Peer pop;
    ASSERT_TRUE(open(1, pop.endpoint()));
    const ByteBuffer hello{1};
    ASSERT_EQ(sockets->send_on_link(1, hello), PopSockets::SendOutcome::sent);
    const asio::ip::udp::endpoint old_socket = pop.receive();

    // Opening a link id that is already open replaces its socket. The new one is bound to another
    // port, which is how the peer tells the two apart below.
    ASSERT_TRUE(open(1, pop.endpoint()));
    ASSERT_EQ(sockets->send_on_link(1, hello), PopSockets::SendOutcome::sent);
    const asio::ip::udp::endpoint new_socket = pop.receive();
    EXPECT_NE(old_socket.port(), new_socket.port());

    // The sizes 10, 11 and 12 mark which send a command came from, so a late datagram of the old
    // socket could not pass for one of the new.
    pop.send(10, old_socket);
    EXPECT_FALSE(next()) << "the old socket is closed";
    pop.send(11, new_socket);
    const std::optional<RuntimeCommand> command = next();
    ASSERT_TRUE(command);
    EXPECT_EQ(std::get<LinkDatagram>(command->value).data.size(), 11u);

    close(1);
    EXPECT_FALSE(sockets->has_link_socket(1));
    EXPECT_EQ(sockets->send_on_link(1, hello), PopSockets::SendOutcome::failed);
    pop.send(12, new_socket);
    EXPECT_FALSE(next());
}

TEST_F(PopSocketSetTest, ABurstComesInInOrderAndARunGoesOutInOrder) {
    Peer pop;
    ASSERT_TRUE(open(2, pop.endpoint()));
    std::vector<ByteBuffer> run;
    // Sizes run from 1 to 500 and do not rise steadily: i = 13 gives 1 + 481 = 482, i = 14 gives 1
    // + 518 % 500 = 19. The fill byte is i, so a swapped, cut or merged datagram fails the
    // comparison.
    for (std::size_t i = 0; i < 100; ++i) run.push_back(ByteBuffer(1 + (i * 37) % 500, static_cast<u8>(i)));
    // The views point into `run`, which must stay unchanged until the send has returned.
    const std::vector<ByteView> views(run.begin(), run.end());
    const PopSockets::ManySent sent = sockets->send_many_on_link(2, views);
    EXPECT_EQ(sent.count, run.size());
    asio::ip::udp::endpoint agent;
    for (const ByteBuffer& expected : run) {
        std::array<u8, 4096> buffer;
        const std::size_t size = pop.socket.receive_from(asio::buffer(buffer), agent);
        ASSERT_EQ(ByteBuffer(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(size)), expected);
    }

    // The whole burst is sent before next() turns the loop again, so the reader meets a queue of
    // waiting datagrams and not one at a time.
    for (const ByteBuffer& datagram : run) pop.socket.send_to(asio::buffer(datagram), agent);
    for (const ByteBuffer& expected : run) {
        const std::optional<RuntimeCommand> command = next();
        ASSERT_TRUE(command);
        EXPECT_EQ(std::get<LinkDatagram>(command->value).data, expected);
    }
}

// Both arguments are taken by value, so the spawned task owns the socket and the sender for as
// long as it runs.
async::Task<void> read_measurements(platform::UniqueFd socket, async::Sender<RuntimeCommand> commands) {
    co_await measure_socket_reader(std::move(socket), std::move(commands));
}

TEST_F(PopSocketSetTest, MeasurementRepliesComeWithTheirSender) {
    Peer pop;
    // The reader is aborted when the test's scope ends, before the fixture's loop goes. Moving
    // `measure` away does not stop the sends below, because the set has its duplicate.
    async::AbortOnDrop reader(
        async::spawn(loop.executor(), read_measurements(std::move(measure), *commands)).abort_handle());
    const ByteBuffer ping{9, 9};
    sockets->send_measurement(pop.endpoint(), ping);
    const asio::ip::udp::endpoint agent = pop.receive();
    // Too large again and sent first, so the 20 bytes arriving as the first command show that the
    // measurement reader drops it too.
    pop.send(k_reader_buffer_size + 100, agent);
    pop.send(20, agent);
    const std::optional<RuntimeCommand> command = next();
    ASSERT_TRUE(command);
    const auto* reply = std::get_if<MeasureDatagram>(&command->value);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->data.size(), 20u);
    EXPECT_EQ(reply->source, pop.endpoint());
}

}  // namespace
}  // namespace veskaloom::runtime
