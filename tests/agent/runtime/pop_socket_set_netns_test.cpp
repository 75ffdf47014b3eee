// A link socket whose path goes away, in a network namespace of its own: the PoP lies behind a
// veth interface whose route or address the test takes away. The transmit counter of the
// interface tells whether a datagram left.

#include <gtest/gtest.h>
#include <sched.h>

#include <fstream>
#include <sstream>

#include "agent/runtime/pop_socket_set.hpp"
#include "base/async/loop.hpp"
#include "platform/process.hpp"
#include "platform/udp_socket.hpp"
#include "testkit/child_process.hpp"

namespace veskaloom::runtime {
namespace {

constexpr Ipv4Endpoint k_pop{Ipv4Address(10, 200, 0, 1), 7844};

bool ip(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), "/usr/sbin/ip");
    Result<platform::ProgramOutput> ran = platform::run_program(arguments, std::chrono::seconds(10));
    return ran && ran->exit_code == 0;
}

// Packets sent on v0, from the namespace's own /proc/net/dev.
u64 sent_on_v0() {
    std::ifstream dev("/proc/net/dev");
    std::string line;
    while (std::getline(dev, line)) {
        const std::size_t colon = line.find(':');
        if (colon == std::string::npos || line.substr(0, colon).find("v0") == std::string::npos) continue;
        std::istringstream fields(line.substr(colon + 1));
        u64 value = 0;
        for (int i = 0; i <= 9; ++i) fields >> value;  // the tenth number is packets sent
        return value;
    }
    return 0;
}

// IPv6 off, so that the kernel's own neighbour discovery and multicast reports never go out on
// v0 and the counter counts the test's datagrams alone.
bool without_ipv6() {
    for (const char* conf :
         {"/proc/sys/net/ipv6/conf/all/disable_ipv6", "/proc/sys/net/ipv6/conf/default/disable_ipv6"}) {
        std::ofstream file(conf);
        if (!(file << "1\n")) return false;
    }
    return true;
}

// The PoP's route over v0, its neighbour entry fixed so that nothing waits for ARP.
bool make_network() {
    return without_ipv6() && ip({"link", "set", "lo", "up"}) &&
           ip({"link", "add", "v0", "type", "veth", "peer", "name", "v1"}) &&
           ip({"link", "set", "v0", "up"}) && ip({"link", "set", "v1", "up"}) &&
           ip({"addr", "add", "10.1.0.1/24", "dev", "v0"}) &&
           ip({"route", "add", "10.200.0.0/16", "dev", "v0"}) &&
           ip({"neigh", "add", "10.200.0.1", "lladdr", "02:00:00:00:00:01", "dev", "v0"});
}

// A send on link 1 went out on v0.
bool sends_one(PopSocketSet& sockets, const ByteBuffer& datagram) {
    const u64 before = sent_on_v0();
    return sockets.send_on_link(1, datagram) == PopSockets::SendOutcome::sent && sent_on_v0() == before + 1;
}

// Opens link 1's socket toward the PoP, checks that it sends, and runs `body` on it; all on the
// loop's thread while the loop runs, as the runtime does.
template <typename Body>
async::Task<int> with_link_socket(Body body) {
    auto [commands, inbox] = async::make_channel<RuntimeCommand>(k_command_channel_capacity);
    PopSocketSet sockets(co_await boost::asio::this_coro::executor, commands,
                         platform::open_udp_socket().release_value());
    if (!sockets.open_link_socket(1, k_pop)) co_return 12;
    const ByteBuffer datagram{1, 2, 3};
    if (!sends_one(sockets, datagram)) co_return 13;
    co_return body(sockets, datagram);
}

template <typename Body>
int in_own_network(Body body) {
    if (::unshare(CLONE_NEWNET) != 0) return 10;
    if (!make_network()) return 11;
    async::Loop loop;
    Outcome<int, async::JoinError> ended = loop.block_on(with_link_socket(std::move(body)));
    return ended ? *ended : 14;
}

TEST(PopSocketSetNetns, ARemovedRouteIsALostPathAndNoNewSocketOpensUntilItIsBack) {
    veskaloom::test::ChildProcess child([] {
        return in_own_network([](PopSocketSet& sockets, const ByteBuffer& datagram) {
            if (!ip({"route", "del", "10.200.0.0/16"})) return 20;
            if (sockets.send_on_link(1, datagram) != PopSockets::SendOutcome::lost_path) return 21;
            // The one reopen the runtime tries fails the same way; the old socket stays.
            Result<PopSockets::Opened> reopened = sockets.open_link_socket(1, k_pop);
            if (reopened || reopened.error().to_string() != "Network is unreachable (os error 101)")
                return 22;
            if (!sockets.has_link_socket(1)) return 23;
            if (!ip({"route", "add", "10.200.0.0/16", "dev", "v0"})) return 24;
            return sends_one(sockets, datagram) ? 0 : 25;
        });
    });
    EXPECT_EQ(child.wait(), 0);
}

TEST(PopSocketSetNetns, AFreshSocketTakesTheNewPathAfterTheAddressChanged) {
    veskaloom::test::ChildProcess child([] {
        return in_own_network([](PopSocketSet& sockets, const ByteBuffer& datagram) {
            if (!ip({"addr", "del", "10.1.0.1/24", "dev", "v0"}) ||
                !ip({"addr", "add", "10.1.0.2/24", "dev", "v0"}) ||
                !ip({"route", "replace", "10.200.0.0/16", "dev", "v0"}))
                return 20;
            // The old socket still holds the old source address.
            if (sockets.send_on_link(1, datagram) != PopSockets::SendOutcome::lost_path) return 21;
            if (!sockets.open_link_socket(1, k_pop)) return 22;
            return sends_one(sockets, datagram) ? 0 : 23;
        });
    });
    EXPECT_EQ(child.wait(), 0);
}

}  // namespace
}  // namespace veskaloom::runtime
