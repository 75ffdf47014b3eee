// The boost adapter's session against the kernel, in a network namespace of each test's own:
// captured packets reach the engine's channel, answers reach the kernel's sockets, a burst
// beyond the channel is lost, and the adapter's end, from outside or by closing, is seen.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include "agent/boost/adapter.hpp"
#include "netstack/packet/builders.hpp"
#include "netstack/packet/ipv4.hpp"
#include "platform/routes.hpp"
#include "platform/unique_fd.hpp"
#include "testkit/eventually.hpp"
#include "testkit/ip_command.hpp"
#include "testkit/log_capture.hpp"
#include "testkit/root.hpp"

namespace veskaloom::boost {
namespace {

using veskaloom::test::eventually;
using veskaloom::test::ip;

constexpr Ipv4Address k_routed{198, 51, 100, 20};
constexpr u16 k_game_port = 25565;

// SetUp gives each test a fresh network namespace, so its links and routes stay apart from the
// host's, and leaves a running session with the kernel on one side and packets_ on the other.
class AdapterNetns : public ::testing::Test {
protected:
    void SetUp() override {
        VK_REQUIRE_ROOT("for network namespaces");
        ASSERT_EQ(::unshare(CLONE_NEWNET), 0);
        ASSERT_TRUE(ip({"link", "set", "lo", "up"}));
        auto [sender, receiver] = async::make_channel<AdapterPacket>(k_adapter_channel_capacity);
        packets_.emplace(std::move(receiver));
        // Made after the unshare, because a new thread starts in the network namespace of the
        // thread that creates it.
        async::BlockingPool pool(1);
        auto job = boost_adapter_job(pool, AdapterSettings{}, std::move(sender));
        std::optional<Result<std::unique_ptr<AdapterSession>>> made;
        // Each try stores what it got in made, so the outcome is still at hand when the wait ends.
        ASSERT_TRUE(eventually([&] { return (made = job.try_recv()).has_value(); }));
        ASSERT_TRUE(*made) << made->error().to_string();
        session_ = made->release_value();
        // Leads the game address to the adapter's interface. Without a route the kernel would
        // refuse to send there from the otherwise empty namespace.
        ASSERT_TRUE(platform::add_host_route(session_->interface_index(), k_routed));
        client_.reset(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    }

    // A failed assertion here ends only this helper: the test counts as failed but goes on.
    void send_to_game(std::string_view payload) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(k_game_port);
        to.sin_addr.s_addr = htonl(k_routed.to_u32());
        ASSERT_EQ(::sendto(client_.get(), payload.data(), payload.size(), 0,
                           reinterpret_cast<const sockaddr*>(&to), sizeof to),
                  static_cast<ssize_t>(payload.size()));
    }

    // Waits for a packet and gives an empty result when none arrived in time.
    std::optional<AdapterPacket> next_packet() {
        std::optional<AdapterPacket> packet;
        eventually([&] { return (packet = packets_->try_recv()).has_value(); });
        return packet;
    }

    // Members are destroyed in reverse order, so the session ends before the receiver of its
    // packets does.
    std::optional<async::Receiver<AdapterPacket>> packets_;
    std::unique_ptr<AdapterSession> session_;
    platform::UniqueFd client_;
};

TEST_F(AdapterNetns, CapturedDatagramReachesTheChannelAndTheAnswerTheKernel) {
    send_to_game("ping");
    std::optional<AdapterPacket> packet = next_packet();
    ASSERT_TRUE(packet);
    const auto view = packet::parse_ipv4_packet(packet->bytes());
    ASSERT_TRUE(view && view->is_udp());
    // client_ is not bound to an address, so the kernel picks the one belonging to the interface
    // the route leads to.
    EXPECT_EQ(view->source, k_adapter_address);
    EXPECT_EQ(view->destination_endpoint(), (Ipv4Endpoint{k_routed, k_game_port}));

    // The endpoints are swapped, so that the kernel matches the answer to the client's socket.
    const auto answer = packet::build_udp_reply_packet(view->destination_endpoint(), view->source_endpoint(),
                                                       as_bytes("pong"), 1);
    ASSERT_TRUE(answer);
    ASSERT_TRUE(session_->send(*answer));
    char received[16] = {};
    // Makes recv fail after five seconds instead of blocking forever when no answer comes.
    const timeval limit{5, 0};
    ::setsockopt(client_.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ASSERT_EQ(::recv(client_.get(), received, sizeof received, 0), 4);
    EXPECT_EQ(std::string_view(received, 4), "pong");
}

TEST_F(AdapterNetns, ABurstBeyondTheChannelIsLostWhileTheEngineIsBusy) {
    constexpr u64 sent = k_adapter_channel_capacity + 904;
    // In steps the reader keeps up with, so that only the full channel loses packets.
    for (u64 i = 0; i < sent; ++i) {
        send_to_game("burst");
        // After i = 99 it waits until 100 packets are read, after i = 199 until 200. The read
        // count includes packets that the full channel then loses.
        if (i % 100 == 99) {
            ASSERT_TRUE(eventually([&] { return session_->packets_read() == i + 1; }));
        }
    }
    ASSERT_TRUE(eventually([&] { return session_->packets_read() == sent; }));
    // Nothing is taken from the channel during the burst, so it fills to its capacity and the
    // other 904 packets are dropped.
    EXPECT_EQ(session_->packets_dropped(), 904u);
    std::size_t queued = 0;
    while (packets_->try_recv()) ++queued;
    EXPECT_EQ(queued, k_adapter_channel_capacity);
}

TEST_F(AdapterNetns, AnAdapterRemovedFromOutsideClosesTheChannel) {
    veskaloom::test::LogCapture::instance().take();
    ASSERT_TRUE(ip({"link", "del", session_->name()}));
    ASSERT_TRUE(eventually([&] { return packets_->is_closed(); }));
    // Taken as soon as the channel is seen closed, so the message has to be logged before the
    // channel closes.
    const std::vector<std::string> lines = veskaloom::test::LogCapture::instance().take();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "INFO veskaloom_agent::boost: the boost adapter is gone"),
              lines.end());
}

TEST_F(AdapterNetns, ClosingTheSessionRemovesTheAdapterAndItsRoutes) {
    const std::string name = session_->name();
    session_.reset();
    // Checked without waiting: the channel has to be closed by the time the session's destructor
    // returns.
    EXPECT_TRUE(packets_->is_closed());
    EXPECT_FALSE(ip({"link", "show", "dev", name}));
    Result<std::string> routes = ip({"route", "show", k_routed.to_string() + "/32"});
    ASSERT_TRUE(routes);
    EXPECT_EQ(*routes, "");
}

}  // namespace
}  // namespace veskaloom::boost
