// The virtual adapter and its routes against the kernel, each test in a network namespace of
// its own: what `ip` shows of them, packets both ways, removal from outside, and sockets bound
// to an interface.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "netstack/packet/builders.hpp"
#include "netstack/packet/ipv4.hpp"
#include "platform/routes.hpp"
#include "platform/socket_options.hpp"
#include "platform/tun_adapter.hpp"
#include "testkit/ip_command.hpp"
#include "testkit/root.hpp"

namespace veskaloom::platform {
namespace {

using nlohmann::json;
using test::ip;

constexpr Ipv4Address k_adapter_address{10, 255, 79, 1};
// Lies in a range reserved for documentation, so it stands for a remote host without naming a real
// one.
constexpr Ipv4Address k_routed{203, 0, 113, 9};

// Linux allows 15 characters in an interface name. The prefix takes 7 and the remainder at most 5,
// so process 1234567 gets "vkboost34567". Repeated calls in one process give the same name, on
// which the test of a second device relies.
TunSettings settings() {
    return {"vkboost" + std::to_string(::getpid() % 100000), "Boost test adapter", k_adapter_address, 1500};
}

// A failed command is recorded as a test failure and gives an empty array, so the caller can go on
// to its own checks.
json ip_json(const std::vector<std::string>& arguments) {
    std::vector<std::string> all{"-j"};
    all.insert(all.end(), arguments.begin(), arguments.end());
    Result<std::string> out = ip(all);
    EXPECT_TRUE(out) << out.error().to_string();
    return out ? json::parse(*out) : json::array();
}

class TunAdapterNetns : public ::testing::Test {
protected:
    void SetUp() override {
        VK_REQUIRE_ROOT("for network namespaces");
        // Moves only the calling thread into a new, empty network namespace. Threads started later
        // by the test inherit it, and so do the commands it runs, so the whole test sees the same
        // devices and routes.
        ASSERT_EQ(::unshare(CLONE_NEWNET), 0);
        // A new namespace starts with its loopback device down.
        ASSERT_TRUE(ip({"link", "set", "lo", "up"}));
        Result<TunAdapter> made = TunAdapter::create(settings());
        ASSERT_TRUE(made) << made.error().to_string();
        adapter_.emplace(made.release_value());
    }

    std::vector<std::string> routes_shown() {
        std::vector<std::string> shown;
        for (const json& route : ip_json({"route", "show", "dev", adapter_->name()})) {
            // Routes added by add_host_route carry this protocol number, which is how they are
            // told from routes that others put on the same device. EXPECT is used so that the list
            // is still returned after a mismatch.
            EXPECT_EQ(route.value("protocol", ""), "79");
            shown.push_back(route.value("dst", ""));
        }
        return shown;
    }

    // Optional because the adapter can only be made after SetUp has entered the namespace, and
    // because a test can close it early with reset.
    std::optional<TunAdapter> adapter_;
};

TEST_F(TunAdapterNetns, ShowsItsAddressMtuAndNameWithoutIpv6) {
    const json links = ip_json({"addr", "show", "dev", adapter_->name()});
    ASSERT_EQ(links.size(), 1u);
    const json& link = links[0];
    EXPECT_EQ(link["ifindex"], adapter_->index());
    EXPECT_EQ(link["mtu"], 1500);
    EXPECT_EQ(link["operstate"], "UNKNOWN");  // a TUN device with its reader attached
    EXPECT_NE(std::find(link["flags"].begin(), link["flags"].end(), "UP"), link["flags"].end());
    // One entry means the IPv4 address alone: an active IPv6 would normally have added a
    // link-local address of its own.
    ASSERT_EQ(link["addr_info"].size(), 1u) << link.dump();
    EXPECT_EQ(link["addr_info"][0]["family"], "inet");
    EXPECT_EQ(link["addr_info"][0]["local"], "10.255.79.1");
    // With a prefix of 32 the address brings no subnet route along, so the adapter receives only
    // what is routed to it explicitly.
    EXPECT_EQ(link["addr_info"][0]["prefixlen"], 32);
    EXPECT_EQ(ip_json({"link", "show", "dev", adapter_->name()})[0]["ifalias"], "Boost test adapter");
}

TEST_F(TunAdapterNetns, RefusesASecondDeviceOfTheSameName) {
    // The settings are the same, so the name is too, and the kernel reports it as busy. The first
    // adapter must survive the attempt, as the count of links below shows.
    Result<TunAdapter> second = TunAdapter::create(settings());
    ASSERT_FALSE(second);
    EXPECT_NE(second.error().to_string().find("Device or resource busy"), std::string::npos)
        << second.error().to_string();
    EXPECT_EQ(ip_json({"link", "show", "dev", adapter_->name()}).size(), 1u);
}

TEST_F(TunAdapterNetns, RoutesShownAreOursAndOnlyOursAreDeleted) {
    const Ipv4Address other{203, 0, 113, 7};
    ASSERT_TRUE(add_host_route(adapter_->index(), k_routed));
    ASSERT_TRUE(add_host_route(adapter_->index(), Ipv4Address(203, 0, 113, 8)));
    // Listed by address and not by age: .8 comes first although it was added second.
    EXPECT_EQ(routes_shown(), (std::vector<std::string>{"203.0.113.8", "203.0.113.9"}));

    // Adding a route twice is an error with a kind of its own, while deleting one that is gone
    // counts as success below.
    const Result<void> again = add_host_route(adapter_->index(), k_routed);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind(), ErrorKind::already_exists);

    ASSERT_TRUE(delete_host_route(adapter_->index(), Ipv4Address(203, 0, 113, 8)));
    EXPECT_EQ(routes_shown(), std::vector<std::string>{"203.0.113.9"});
    EXPECT_TRUE(delete_host_route(adapter_->index(), Ipv4Address(203, 0, 113, 8)))
        << "gone counts as deleted";

    // Somebody else's route to an address is never ours to delete.
    ASSERT_TRUE(ip({"route", "add", other.to_string() + "/32", "dev", adapter_->name(), "proto", "static"}));
    // Succeeds without deleting anything, because the only route to this address carries the
    // protocol "static".
    EXPECT_TRUE(delete_host_route(adapter_->index(), other));
    EXPECT_EQ(ip_json({"route", "show", other.to_string() + "/32"}).size(), 1u);
}

TEST_F(TunAdapterNetns, BestRouteNamesTheAdapterAndItsSourceOrNothing) {
    ASSERT_TRUE(add_host_route(adapter_->index(), k_routed));
    const Result<std::optional<BestRoute>> routed = best_route(k_routed);
    ASSERT_TRUE(routed && *routed);
    EXPECT_EQ((*routed)->interface_index, adapter_->index());
    EXPECT_EQ((*routed)->source, k_adapter_address);

    // The namespace has no default route, so nothing covers this address. That is a successful
    // answer with no route in it, kept apart from a lookup that failed.
    const Result<std::optional<BestRoute>> nowhere = best_route(Ipv4Address(192, 0, 2, 1));
    ASSERT_TRUE(nowhere) << nowhere.error().to_string();
    EXPECT_FALSE(*nowhere);
}

// The kernel is the TCP client, and the test plays the remote server by reading and writing raw
// packets on the adapter. This proves both directions: the kernel's packets reach read, and what
// write sends is taken as arriving from the network.
TEST_F(TunAdapterNetns, KernelSynIsReadAndTheReplyCompletesTheConnect) {
    ASSERT_TRUE(add_host_route(adapter_->index(), k_routed));
    // Must be non-blocking: a blocking connect would wait for a reply that this same thread has
    // yet to send.
    UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(80);
    to.sin_addr.s_addr = htonl(k_routed.to_u32());
    ASSERT_EQ(::connect(client.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to), -1);
    ASSERT_EQ(errno, EINPROGRESS);

    ByteBuffer buffer(65535);
    // Skips packets that are not TCP over IPv4. When reading ends it returns an empty buffer,
    // which then fails to parse, so the test stops instead of looping.
    auto read_tcp = [&] {
        for (;;) {
            const Outcome<std::size_t, TunReadEnd> length = adapter_->read(buffer);
            if (!length) return ByteBuffer{};
            const auto view = packet::parse_ipv4_packet(ByteView(buffer).first(*length));
            if (view && view->is_tcp())
                return ByteBuffer(buffer.begin(), buffer.begin() + static_cast<long>(*length));
        }
    };
    const ByteBuffer syn = read_tcp();
    const auto view = packet::parse_ipv4_packet(syn);
    ASSERT_TRUE(view);
    EXPECT_EQ(view->source, k_adapter_address);
    EXPECT_EQ(view->destination_endpoint(), (Ipv4Endpoint{k_routed, 80}));
    EXPECT_TRUE(view->has_tcp_flag(packet::tcp_flag::syn));

    // The sequence number sits 4 bytes into the TCP header, which begins where the IP header ends.
    // A SYN uses up one sequence number, so the reply has to acknowledge this value plus one.
    const u32 their_sequence = load_be32(syn.data() + view->header_length + 4);
    const auto syn_ack =
        packet::build_tcp_segment(view->destination_endpoint(), view->source_endpoint(), 5000,
                                  their_sequence + 1, packet::tcp_flag::syn | packet::tcp_flag::ack);
    ASSERT_TRUE(adapter_->write(syn_ack));
    // A socket also becomes writable when its connect has failed, so SO_ERROR is read below to
    // tell success from failure.
    pollfd writable{client.get(), POLLOUT, 0};
    ASSERT_EQ(::poll(&writable, 1, 5000), 1);
    int error = -1;
    socklen_t length = sizeof error;
    ASSERT_EQ(::getsockopt(client.get(), SOL_SOCKET, SO_ERROR, &error, &length), 0);
    EXPECT_EQ(error, 0) << "the kernel took the reply and finished its handshake";
    const ByteBuffer ack = read_tcp();
    const auto ack_view = packet::parse_ipv4_packet(ack);
    ASSERT_TRUE(ack_view);
    EXPECT_TRUE(ack_view->has_tcp_flag(packet::tcp_flag::ack));
    // The acknowledgement number is 8 bytes into the TCP header. The reply was sent with sequence
    // number 5000 and its SYN counts as one, which gives 5001.
    EXPECT_EQ(load_be32(ack.data() + ack_view->header_length + 8), 5001u);
}

TEST_F(TunAdapterNetns, ReadEndsWhenInterruptedOrWhenTheDeviceIsDeleted) {
    ByteBuffer buffer(2048);
    auto blocked = std::async(std::launch::async, [&] { return adapter_->read(buffer); });
    // Still waiting after 100 ms shows that the read blocks on an idle device and that the
    // interrupt is what ends it.
    ASSERT_EQ(blocked.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    adapter_->interrupt();
    Outcome<std::size_t, TunReadEnd> interrupted = blocked.get();
    ASSERT_FALSE(interrupted);
    EXPECT_EQ(interrupted.error(), TunReadEnd::interrupted);

    // A second device shows the other ending. It can use the same buffer because the first read
    // has finished by now.
    Result<TunAdapter> other = TunAdapter::create({"vkother", "other", Ipv4Address(10, 255, 80, 1), 1500});
    ASSERT_TRUE(other) << other.error().to_string();
    auto waiting = std::async(std::launch::async, [&] { return other->read(buffer); });
    ASSERT_TRUE(ip({"link", "del", "vkother"}));
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    Outcome<std::size_t, TunReadEnd> gone = waiting.get();
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error(), TunReadEnd::gone);
}

TEST_F(TunAdapterNetns, ClosingRemovesTheDeviceAndItsRoutes) {
    ASSERT_TRUE(add_host_route(adapter_->index(), k_routed));
    // Copied first, since the adapter that holds the name is destroyed on the next line.
    const std::string name = adapter_->name();
    adapter_.reset();
    EXPECT_FALSE(ip({"link", "show", "dev", name}));
    EXPECT_TRUE(ip_json({"route", "show", k_routed.to_string() + "/32"}).empty());
}

TEST_F(TunAdapterNetns, SocketsAreBoundToAnInterfaceAndReleased) {
    UniqueFd udp(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(bind_to_interface(udp.get(), adapter_->index()));
    u32 unicast = 0;
    socklen_t length = sizeof unicast;
    ASSERT_EQ(::getsockopt(udp.get(), IPPROTO_IP, IP_UNICAST_IF, &unicast, &length), 0);
    // IP_UNICAST_IF holds the index in network byte order, hence the conversion. Index 0 below
    // releases the socket again and reads the same in either order.
    EXPECT_EQ(ntohl(unicast), adapter_->index());
    ASSERT_TRUE(bind_to_interface(udp.get(), 0));
    ASSERT_EQ(::getsockopt(udp.get(), IPPROTO_IP, IP_UNICAST_IF, &unicast, &length), 0);
    EXPECT_EQ(unicast, 0u);

    UniqueFd tcp(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(bind_to_interface(tcp.get(), adapter_->index()));
    int bound = 0;
    // getsockopt writes the size it used back into length, so the variable is set anew for the
    // next option.
    length = sizeof bound;
    // The TCP socket is checked through a different option than the UDP one: here the kernel ties
    // the socket to the device itself, and the index is in host byte order.
    ASSERT_EQ(::getsockopt(tcp.get(), SOL_SOCKET, SO_BINDTOIFINDEX, &bound, &length), 0);
    EXPECT_EQ(static_cast<u32>(bound), adapter_->index());
}

}  // namespace
}  // namespace veskaloom::platform
