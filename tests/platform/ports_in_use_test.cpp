/*
 * Checks the listing of local ports in use, first the parser on fixed table text and then the
 * listing against sockets that the tests open. The parser appends to a vector, so the TCP and UDP
 * tables can be collected in turn. Sockets get their port from the kernel, and the expected values
 * are read back from them.
 */
#include "platform/ports_in_use.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "platform/unique_fd.hpp"
#include "testkit/child_process.hpp"
#include "testkit/root.hpp"

namespace veskaloom::platform {
namespace {

using test::ChildProcess;

TEST(ParseProcNetPorts, TakesTcpListenersAndEveryUdpRow) {
    // Ports are in hex: 1F90 is 8080 and 0016 is 22. State 0A is a listener, so row 1, an
    // established connection in state 01, is dropped, and the unreadable row is skipped without an
    // error.
    const std::string_view tcp =
        "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid\n"
        "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0\n"
        "   1: 0100007F:A3C2 0100007F:1F90 01 00000000:00000000 00:00000000 00000000     0\n"
        "   2: 00000000:0016 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0\n"
        "   3: garbage\n";
    // Both UDP rows count whatever their state: 14E9 is 5353 and 0035 is 53. The last row ends
    // without a newline and must still be taken.
    const std::string_view udp6 =
        "  sl  local_address                         remote_address                        st\n"
        "   0: 00000000000000000000000000000000:14E9 00000000000000000000000000000000:0000 07\n"
        "   1: 00000000000000000000000001000000:0035 00000000000000000000000001000000:1F90 01";
    std::vector<UsedPort> ports;
    parse_proc_net_ports(tcp, true, ports);
    parse_proc_net_ports(udp6, false, ports);
    const std::vector<UsedPort> expected{{8080, true}, {22, true}, {5353, false}, {53, false}};
    EXPECT_EQ(ports, expected);

    ports.clear();
    parse_proc_net_ports("", true, ports);
    parse_proc_net_ports("header only\n", false, ports);
    EXPECT_TRUE(ports.empty());
}

u16 bound_port(const UniqueFd& bound) {
    const int fd = bound.get();
    sockaddr_storage address{};
    socklen_t size = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    return address.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port)
                                         : ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
}

UniqueFd bound_socket(int family, int type) {
    UniqueFd bound(::socket(family, type | SOCK_CLOEXEC, 0));
    const int fd = bound.get();
    // IPv6 only, so that the wildcard address does not also claim the port for IPv4.
    if (family == AF_INET6) {
        const int only = 1;
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
        sockaddr_in6 any{};
        any.sin6_family = AF_INET6;
        ::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any);
    } else {
        sockaddr_in any{};
        any.sin_family = AF_INET;
        ::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any);
    }
    return bound;
}

// In a network namespace of its own, the tables hold exactly the sockets the test opens: TCP
// listeners and UDP sockets of both families, but not a bound TCP socket that does not listen.
TEST(ListUsedLocalPorts, MatchesTheListenersOfAFreshNetworkNamespace) {
    VK_REQUIRE_ROOT("for a network namespace");
    // The child alone moves to the new namespace, so the test process keeps its network. The exit
    // codes from 10 to 14 mark the step that failed.
    ChildProcess child([] {
        if (::unshare(CLONE_NEWNET) != 0) return 10;
        std::optional<std::vector<UsedPort>> empty = list_used_local_ports();
        if (!empty || !empty->empty()) return 11;

        const UniqueFd tcp4 = bound_socket(AF_INET, SOCK_STREAM);
        const UniqueFd tcp6 = bound_socket(AF_INET6, SOCK_STREAM);
        // Bound but not listening; the port check below makes sure that it holds a port at all.
        const UniqueFd quiet = bound_socket(AF_INET, SOCK_STREAM);
        const UniqueFd udp4 = bound_socket(AF_INET, SOCK_DGRAM);
        const UniqueFd udp6 = bound_socket(AF_INET6, SOCK_DGRAM);
        if (::listen(tcp4.get(), 4) != 0 || ::listen(tcp6.get(), 4) != 0 || bound_port(quiet) == 0) return 12;

        // The comparison keeps order: TCP before UDP, and IPv4 before IPv6 in each.
        const std::vector<UsedPort> expected{{bound_port(tcp4), true},
                                             {bound_port(tcp6), true},
                                             {bound_port(udp4), false},
                                             {bound_port(udp6), false}};
        std::optional<std::vector<UsedPort>> ports = list_used_local_ports();
        if (!ports) return 13;
        for (const UsedPort& port : *ports)
            std::fprintf(stderr, "found %u %s\n", port.port, port.tcp ? "tcp" : "udp");
        return *ports == expected ? 0 : 14;
    });
    EXPECT_EQ(child.wait(), 0);
}

TEST(ListUsedLocalPorts, ReadsTheHostTables) {
    // Other programs' ports can be in the host tables too, so this looks for one entry instead of
    // comparing lists. The socket has to stay open while the tables are read.
    const UniqueFd udp = bound_socket(AF_INET, SOCK_DGRAM);
    std::optional<std::vector<UsedPort>> ports = list_used_local_ports();
    ASSERT_TRUE(ports);
    const UsedPort ours{bound_port(udp), false};
    EXPECT_NE(std::find(ports->begin(), ports->end(), ours), ports->end());
}

}  // namespace
}  // namespace veskaloom::platform
