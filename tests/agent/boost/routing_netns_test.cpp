// The adapter's routes, the failure path and the watch on the network, on the test bed: the
// pc namespace with the adapter and an uplink to the fake edge. The routes are checked against
// what the kernel shows; route failures are real refusals of the kernel (this thread's
// CAP_NET_ADMIN taken away for a moment).

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
#include <nlohmann/json.hpp>

#include "agent/boost/bed/edge_bed.hpp"
#include "agent/boost/bed/pop_lists.hpp"
#include "agent/boost/bypass.hpp"
#include "agent/boost/routing.hpp"
#include "agent/measure/measurement.hpp"
#include "platform/unique_fd.hpp"
#include "testkit/eventually.hpp"
#include "testkit/ip_command.hpp"
#include "testkit/log_capture.hpp"
#include "testkit/root.hpp"

namespace veskaloom::boost {
namespace {

using namespace test;
using veskaloom::test::ip;

constexpr Ipv4Address A = game_address(1);
constexpr Ipv4Address B = game_address(2);
constexpr Ipv4Address C = game_address(3);

// This thread without CAP_NET_ADMIN in its effective set while it lives: the kernel refuses
// its route changes.
class WithoutNetAdmin {
public:
    // Only the effective set is changed. The capability stays in the permitted set, and that is
    // what lets the destructor raise it again.
    WithoutNetAdmin() { set_effective(false); }
    ~WithoutNetAdmin() { set_effective(true); }

private:
    static void set_effective(bool on) {
        // Pid 0 stands for the calling thread, so other threads keep their rights. Version 3 of
        // this interface spreads the capability bits over two 32-bit elements, hence the array of
        // two.
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[2] = {};
        // capset writes whole sets, so the current ones are read first; otherwise the thread would
        // lose every other capability too.
        ASSERT_EQ(::syscall(SYS_capget, &header, data), 0);
        const u32 bit = 1u << CAP_NET_ADMIN;
        // The number of CAP_NET_ADMIN is below 32, so its bit is in the first element.
        data[0].effective = on ? (data[0].effective | bit) : (data[0].effective & ~bit);
        ASSERT_EQ(::syscall(SYS_capset, &header, data), 0);
    }
};

std::vector<std::string> lines_with(std::string_view text) {
    std::vector<std::string> found;
    // Taking the log empties all of it, lines without the text included, so a test can ask only
    // once about the same stretch of log.
    for (const std::string& line : veskaloom::test::LogCapture::instance().take())
        if (line.find(text) != std::string::npos) found.push_back(line);
    return found;
}

class RoutingNetns : public ::testing::Test {
protected:
    void SetUp() override {
        VK_REQUIRE_ROOT("for network namespaces");
        // Two PoPs that answer without delay, and the three game addresses at the edge.
        Result<std::unique_ptr<EdgeBed>> bed = EdgeBed::create({{1, 0}, {2, 0}}, {A, B, C});
        ASSERT_TRUE(bed) << bed.error().to_string();
        bed_ = bed.release_value();
        open_adapter();
        // Drops what setting up the bed and the adapter logged, so the tests see only lines of
        // their own.
        veskaloom::test::LogCapture::instance().take();
    }

    // The test keeps the receiving end of the channel. Packets the kernel routes into the adapter
    // can be read from packets_, and its closing shows that the session has gone.
    void open_adapter() {
        auto [sender, receiver] = async::make_channel<AdapterPacket>(k_adapter_channel_capacity);
        packets_.emplace(std::move(receiver));
        Result<std::unique_ptr<AdapterSession>> session = create_boost_adapter({}, std::move(sender));
        ASSERT_TRUE(session) << session.error().to_string();
        routing_.session = session.release_value();
    }

    // The destinations of the routes through the adapter, as the kernel shows them.
    AddressSet kernel_routes() {
        AddressSet shown;
        // Asks the kernel and not routing_.routes, so the tests notice when the set and the real
        // routes drift apart. A failed command is reported and then read as no routes.
        Result<std::string> out = ip({"-j", "route", "show", "dev", routing_.session->name()});
        EXPECT_TRUE(out);
        for (const nlohmann::json& route : nlohmann::json::parse(out.value_or("[]")))
            shown.insert(*Ipv4Address::parse(route["dst"].get<std::string>()));
        return shown;
    }

    std::unique_ptr<EdgeBed> bed_;
    std::optional<async::Receiver<AdapterPacket>> packets_;
    BoostRouting routing_;
};

TEST_F(RoutingNetns, RoutesFollowTheWantedSetAndKeepThoseInUse) {
    struct Case {
        const char* name;
        AddressSet before;
        AddressSet wanted;
        AddressSet in_use;
        AddressSet after;
    };
    // In the first case B stays, A is added and C goes, as no flow uses it. The second and third
    // differ only in the live flow to C, which keeps a route nobody wants any more. In the last, a
    // flow to B does not create a route for B.
    const Case cases[] = {
        {"wanted A B, routes B C, no flow to C", {B, C}, {A, B}, {}, {A, B}},
        {"nothing wanted, a live flow to C", {C}, {}, {C}, {C}},
        {"the flow to C has ended", {C}, {}, {}, {}},
        {"flows to unrouted addresses change nothing", {A}, {A}, {B}, {A}},
    };
    for (const Case& c : cases) {
        // Brings the routes to the starting point of the case. With no flow in use, whatever the
        // previous case left over is removed.
        sync_boost_routes(routing_, c.before, {});
        ASSERT_EQ(routing_.routes, c.before) << c.name;
        sync_boost_routes(routing_, c.wanted, c.in_use);
        EXPECT_EQ(routing_.routes, c.after) << c.name;
        EXPECT_EQ(kernel_routes(), c.after) << c.name;
    }

    // Without an adapter nothing is routed and the set stays as it was.
    BoostRouting closed;
    closed.routes = {C};
    sync_boost_routes(closed, {A}, {});
    EXPECT_EQ(closed.routes, AddressSet{C});
}

TEST_F(RoutingNetns, ARouteThatCannotBeRemovedStaysAndIsRetried) {
    sync_boost_routes(routing_, {C}, {});
    {
        // The right is missing only inside this block; the destructor gives it back before the
        // kernel's routes are read and the retry is made.
        WithoutNetAdmin refused;
        sync_boost_routes(routing_, {A}, {});
    }
    // C is still routed into the adapter, so it stays in the set; A could not be made.
    EXPECT_EQ(routing_.routes, AddressSet{C});
    // The set has to say what the kernel does. Were C dropped from it after the failed removal, no
    // later sync would know that there is a route to remove.
    EXPECT_EQ(kernel_routes(), AddressSet{C});
    // Removal comes before adding. A route that cannot be removed is logged at DEBUG, while one
    // that cannot be made is a warning.
    EXPECT_EQ(lines_with("198.51.100"),
              (std::vector<std::string>{"DEBUG veskaloom_agent::boost::engine: cannot remove the route to "
                                        "198.51.100.3: Operation not permitted (os error 1)",
                                        "WARN veskaloom_agent::boost::engine: cannot route 198.51.100.1: "
                                        "Operation not permitted (os error 1)"}));

    // The same wanted set once more, now with the right back: C is still in the set and so is
    // removed, and A is still missing and so is added.
    sync_boost_routes(routing_, {A}, {});
    EXPECT_EQ(routing_.routes, AddressSet{A});
    EXPECT_EQ(kernel_routes(), AddressSet{A});
}

TEST_F(RoutingNetns, AFailureClosesTheAdapterAndIsLoggedOncePerText) {
    sync_boost_routes(routing_, {A, B}, {});
    // Copied now, because the failure closes the session that gives the name.
    const std::string name = routing_.session->name();
    fail_boost_routing(routing_, 5000, "cannot make the network adapter: busy");
    EXPECT_FALSE(routing_.session);
    EXPECT_TRUE(routing_.routes.empty());
    EXPECT_EQ(routing_.error_text, "cannot make the network adapter: busy");
    // The failure at 5000 plus the 30 s between attempts, 5000 + 30000.
    EXPECT_EQ(routing_.adapter_retry_at, 35000u);
    // The kernel drops the routes of an interface together with the interface, so the command
    // failing on the missing device covers both.
    EXPECT_FALSE(ip({"link", "show", "dev", name})) << "the adapter and its routes are gone";
    // The channel's closing is waited for, as it need not be visible the moment the session is
    // gone.
    EXPECT_TRUE(veskaloom::test::eventually([&] { return packets_->is_closed(); }));

    // The text is the same as before, so nothing new is logged. The third failure has another text
    // and is: three failures, two lines. The retry time moves regardless, to 80000 + 30000 =
    // 110000 in the end.
    fail_boost_routing(routing_, 40000, "cannot make the network adapter: busy");
    fail_boost_routing(routing_, 80000, "Linux or another program removed the network adapter");
    EXPECT_EQ(routing_.adapter_retry_at, 110000u);
    EXPECT_EQ(
        lines_with("trying again"),
        (std::vector<std::string>{
            "ERROR veskaloom_agent::boost::engine: cannot make the network adapter: busy; trying again every "
            "30 s",
            "ERROR veskaloom_agent::boost::engine: Linux or another program removed the network adapter; "
            "trying again every 30 s"}));
}

TEST_F(RoutingNetns, TheWayAroundTheAdapterIsTheUplinkWhereverAPopIsRouted) {
    // PoP 1 is routed as well, so the kernel's own choice for it would be the adapter; the lookup
    // has to leave the adapter out.
    sync_boost_routes(routing_, {A, pop_address(1)}, {});
    struct Case {
        const char* name;
        Ipv4Address destination;
    };
    for (const Case& c : {Case{"a routed game address", A}, Case{"a routed PoP", pop_address(1)},
                          Case{"an address that is not routed", pop_address(2)}}) {
        EXPECT_EQ(best_route_interface(c.destination), bed_->uplink_index()) << c.name;
    }
    // A still has its route into the adapter, but that one does not count. Both lookups therefore
    // end without an interface, for different reasons.
    ASSERT_TRUE(ip({"route", "del", "default"}));
    EXPECT_EQ(best_route_interface(A), std::nullopt) << "only the adapter leads there";
    EXPECT_EQ(best_route_interface(pop_address(2)), std::nullopt) << "no route at all";
}

TEST_F(RoutingNetns, SocketsGoAroundTheAdapterOnlyWhereItWouldTakeThem) {
    sync_boost_routes(routing_, {A}, {});
    // IP_UNICAST_IF carries the interface index in network byte order, so it is turned back before
    // it is compared; 0 means no interface is forced.
    auto unicast_interface = [](int socket) {
        u32 value = 0;
        socklen_t length = sizeof value;
        EXPECT_EQ(::getsockopt(socket, IPPROTO_IP, IP_UNICAST_IF, &value, &length), 0);
        return ntohl(value);
    };
    platform::UniqueFd socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    bind_around_boost_adapter(socket.get(), A);
    EXPECT_EQ(unicast_interface(socket.get()), bed_->uplink_index());
    // The same socket now heads for an address outside the adapter. The index forced for A has to
    // be cleared, or the socket would stay tied to the uplink.
    bind_around_boost_adapter(socket.get(), B);
    EXPECT_EQ(unicast_interface(socket.get()), 0u) << "not routed into the adapter: no forced interface";

    // Forces the uplink once more, so that the failing attempt below has a setting it could spoil.
    bind_around_boost_adapter(socket.get(), A);
    ASSERT_TRUE(ip({"route", "del", "default"}));
    veskaloom::test::LogCapture::instance().take();
    // Only the adapter leads to A now. The attempt is logged and the socket keeps the uplink it
    // had.
    bind_around_boost_adapter(socket.get(), A);
    EXPECT_EQ(unicast_interface(socket.get()), bed_->uplink_index()) << "kept as it was";
    EXPECT_EQ(lines_with("around"),
              std::vector<std::string>{
                  "DEBUG veskaloom_agent::boost: cannot go around the boost adapter: network unreachable"});
}

TEST_F(RoutingNetns, BypassedUdpAndTcpReachAPopRoutedIntoTheAdapter) {
    const Ipv4Address pop = pop_address(1);
    sync_boost_routes(routing_, {pop}, {});
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(pop.to_u32());
    // Both sockets block; the limit turns a lost answer into a failed check after five seconds
    // instead of a test that hangs.
    const timeval limit{5, 0};

    platform::UniqueFd udp(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ::setsockopt(udp.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    to.sin_port = htons(k_pop_port);
    const std::optional<ByteBuffer> ping = measure::probe_datagram(77);
    ASSERT_TRUE(ping);
    // Without going around, the ping enters the adapter.
    ASSERT_GT(
        ::sendto(udp.get(), ping->data(), ping->size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to),
        0);
    // The packet turning up in the channel proves that the route into the adapter works, so the
    // detour below has something to avoid. It is waited for because the adapter is read on its own
    // time.
    ASSERT_TRUE(veskaloom::test::eventually([&] { return packets_->try_recv().has_value(); }));
    EXPECT_EQ(bed_->pings(1), 0u);
    // The same socket and destination as before; only the forced interface differs, so the answer
    // below is owed to it alone.
    bind_around_boost_adapter(udp.get(), pop);
    ASSERT_GT(
        ::sendto(udp.get(), ping->data(), ping->size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to),
        0);
    u8 pong[64];
    EXPECT_GT(::recv(udp.get(), pong, sizeof pong, 0), 0) << "the PoP answered over the uplink";
    // One and not two: the first ping ended in the adapter and never reached the PoP.
    EXPECT_EQ(bed_->pings(1), 1u);

    platform::UniqueFd tcp(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ::setsockopt(tcp.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    // Must come before connect, because the first packet leaves there and the route and source
    // address are chosen with it.
    bind_around_boost_adapter(tcp.get(), pop);
    to.sin_port = htons(k_echo_port);
    ASSERT_EQ(::connect(tcp.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to), 0)
        << std::strerror(errno);
    ASSERT_EQ(::send(tcp.get(), "echo", 4, MSG_NOSIGNAL), 4);
    char echoed[4] = {};
    // TCP may deliver the four bytes in pieces; MSG_WAITALL waits until all have come.
    ASSERT_EQ(::recv(tcp.get(), echoed, sizeof echoed, MSG_WAITALL), 4);
    EXPECT_EQ(std::string_view(echoed, 4), "echo");
}

TEST_F(RoutingNetns, TheWatchSeesTheWayToThePopsMove) {
    const ListSigner signer;
    std::shared_ptr<WayProber> prober = new_way_prober(std::nullopt);
    // The watch looks up the way to a PoP of the list, so without a list there is nothing to
    // compare.
    EXPECT_FALSE(check_network_change(*prober)) << "no list yet";
    // PoP 1 has no address and comes first, so the watch must pass over it and follow PoP 2.
    install_table(*prober, signer.sign(1, {{.id = 1, .has_address = false}, {.id = 2, .pairs = {{7, A}}}}),
                  {});

    veskaloom::test::LogCapture::instance().take();
    // The first look counts as a change, since the stored index was not yet that of the uplink.
    // Asking again right away finds the same index and reports nothing.
    EXPECT_TRUE(check_network_change(*prober));
    EXPECT_EQ(prober->interface_index->load(), bed_->uplink_index());
    EXPECT_EQ(veskaloom::test::LogCapture::instance().take_with_fields(),
              std::vector<std::string>{"INFO veskaloom_agent::boost::engine: the network changed"});
    EXPECT_FALSE(check_network_change(*prober));

    // Routing a PoP into the adapter is the engine's own doing. Taken for a change of network, it
    // would make boost set off its own alarm.
    sync_boost_routes(routing_, {pop_address(2)}, {});
    EXPECT_FALSE(check_network_change(*prober))
        << "the PoP routed into the adapter still leaves by the uplink";

    Result<u32> second = bed_->move_to_second_uplink();
    ASSERT_TRUE(second) << second.error().to_string();
    EXPECT_TRUE(check_network_change(*prober));
    EXPECT_EQ(prober->interface_index->load(), *second);

    // Losing the last way is a change as well: the index goes from the second uplink to 0, which
    // stands for no interface.
    ASSERT_TRUE(ip({"route", "del", "default"}));
    EXPECT_TRUE(check_network_change(*prober)) << "no network";
    EXPECT_EQ(prober->interface_index->load(), 0u);
}

}  // namespace
}  // namespace veskaloom::boost
