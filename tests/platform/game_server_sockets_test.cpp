// The data path's sockets toward game servers and its send regions, against the real kernel on
// loopback.

#include "platform/game_server_sockets.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "platform/send_region.hpp"
#include "platform/tcp_listener.hpp"

namespace veskaloom::platform {
namespace {

const Ipv4Address k_loopback{127, 0, 0, 1};

// Asks mincore for one status byte per page, whose lowest bit tells whether the page is in memory,
// and counts the set ones. `from` and `to` are byte offsets that the division turns into page
// indexes, so they should be page multiples within the region: with 4096-byte pages, 65536 starts
// at page 16.
std::size_t resident_pages(const SendRegion& region, std::size_t from, std::size_t to) {
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    std::vector<unsigned char> pages(region.bytes().size() / page);
    ::mincore(region.bytes().data(), region.bytes().size(), pages.data());
    return static_cast<std::size_t>(std::count_if(pages.begin() + static_cast<long>(from / page),
                                                  pages.begin() + static_cast<long>(to / page),
                                                  [](unsigned char bits) { return (bits & 1) != 0; }));
}

TEST(SendRegion, OnlyWrittenPagesAreBackedAndDiscardedOnesReadAsZero) {
    auto region = SendRegion::map(524288);
    ASSERT_TRUE(region.has_value()) << region.error().to_string();
    EXPECT_EQ(resident_pages(*region, 0, 524288), 0u);
    std::fill_n(region->bytes().begin(), 16384, u8{1});
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    EXPECT_EQ(resident_pages(*region, 0, 524288), 16384 / page);

    // Writing past 65536 first puts pages behind the cut into memory, so the next count of zero
    // shows that discarding freed them.
    std::fill_n(region->bytes().begin(), 200000, u8{2});
    region->discard_after(65536);
    // This count has to come before byte 65536 is read below, since a read alone can bring its
    // page back in.
    EXPECT_EQ(resident_pages(*region, 65536, 524288), 0u);
    EXPECT_EQ(region->bytes()[65535], 2);
    EXPECT_EQ(region->bytes()[65536], 0);

    SendRegion moved = std::move(*region);
    EXPECT_FALSE(region->valid());
    EXPECT_EQ(moved.bytes()[0], 2);
}

struct Listener {
    // The port is left at zero, so the kernel picks a free one at bind and `endpoint` has to be
    // read back afterwards. Datagram sockets receive as soon as they are bound; listen applies to
    // the stream kind alone.
    explicit Listener(int type) : socket(::socket(AF_INET, type | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(k_loopback.to_u32());
        ::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
        if (type == SOCK_STREAM) ::listen(socket.get(), 4);
        endpoint = *platform::local_endpoint(socket.get());
    }
    UniqueFd socket;
    Ipv4Endpoint endpoint;
};

// Runs a connect to its end. The socket becomes writable both when the connection stands and when
// it is refused, so poll says merely that there is an outcome and finish_tcp_connect tells which.
// The kernel completes the handshake for a listening socket by itself, which lets this return
// before the test calls accept.
Result<void> connect_outcome(Ipv4Address source, Ipv4Endpoint target) {
    auto socket = VK_TRY(start_tcp_connect(source, target, std::nullopt));
    pollfd entry{socket.get(), POLLOUT, 0};
    EXPECT_EQ(::poll(&entry, 1, 2000), 1);
    return finish_tcp_connect(socket.get());
}

TEST(GameServerSockets, TcpConnectsFromTheGivenAddressAndReportsRefusals) {
    Listener server(SOCK_STREAM);
    ASSERT_TRUE(connect_outcome(Ipv4Address(127, 64, 0, 7), server.endpoint).has_value());
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    UniqueFd accepted(::accept(server.socket.get(), reinterpret_cast<sockaddr*>(&peer), &length));
    EXPECT_EQ(Ipv4Address(ntohl(peer.sin_addr.s_addr)), Ipv4Address(127, 64, 0, 7));

    int on = 0;
    length = sizeof on;
    ASSERT_TRUE(set_tcp_nodelay(accepted.get()).has_value());
    ::getsockopt(accepted.get(), IPPROTO_TCP, TCP_NODELAY, &on, &length);
    EXPECT_EQ(on, 1);

    const Ipv4Endpoint closed = server.endpoint;
    server.socket.reset();
    const Result<void> refused = connect_outcome(Ipv4Address(), closed);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), ErrorKind::connection_refused);
}

TEST(GameServerSockets, AnInterfaceIndexIsSetAndIndexZeroMeansNoNetwork) {
    const Listener server(SOCK_STREAM);
    // Index 0 is a value that is present, unlike std::nullopt, which names no interface: both
    // calls fail right away instead of falling back to the default route.
    const auto tcp_without = start_tcp_connect(Ipv4Address(), server.endpoint, 0u);
    ASSERT_FALSE(tcp_without.has_value());
    EXPECT_EQ(tcp_without.error().kind(), ErrorKind::network_unreachable);
    const auto udp_without = open_udp_flow_socket(Ipv4Address(), server.endpoint, 0u);
    ASSERT_FALSE(udp_without.has_value());
    EXPECT_EQ(udp_without.error().kind(), ErrorKind::network_unreachable);

    const auto loopback_index = static_cast<u32>(::if_nametoindex("lo"));
    const auto tcp = start_tcp_connect(Ipv4Address(), server.endpoint, loopback_index);
    ASSERT_TRUE(tcp.has_value()) << tcp.error().to_string();
    int index = 0;
    socklen_t length = sizeof index;
    ::getsockopt(tcp->get(), SOL_SOCKET, SO_BINDTOIFINDEX, &index, &length);
    EXPECT_EQ(static_cast<u32>(index), loopback_index);

    const auto udp = open_udp_flow_socket(Ipv4Address(), server.endpoint, loopback_index);
    ASSERT_TRUE(udp.has_value()) << udp.error().to_string();
    ::getsockopt(udp->get(), IPPROTO_IP, IP_UNICAST_IF, &index, &length);
    // IP_UNICAST_IF holds the index in network byte order, unlike SO_BINDTOIFINDEX above: on a
    // little-endian machine index 1 reads back as 16777216 until ntohl turns it into 1.
    EXPECT_EQ(ntohl(static_cast<u32>(index)), loopback_index);
}

TEST(GameServerSockets, UdpFlowsSendFromTheirAddressAndNeverPassACutDatagramOn) {
    Listener server(SOCK_DGRAM);
    auto flow = open_udp_flow_socket(Ipv4Address(127, 64, 0, 9), server.endpoint, std::nullopt);
    ASSERT_TRUE(flow.has_value()) << flow.error().to_string();
    std::array<u8, 64> small{};
    const Result<std::size_t> nothing = receive_datagram(flow->get(), small);
    ASSERT_FALSE(nothing.has_value());
    EXPECT_EQ(nothing.error().kind(), ErrorKind::would_block);

    ASSERT_TRUE(send_datagram(flow->get(), as_bytes("hello")).has_value());
    sockaddr_in from{};
    socklen_t length = sizeof from;
    std::array<u8, 64> got{};
    ASSERT_EQ(::recvfrom(server.socket.get(), got.data(), got.size(), 0, reinterpret_cast<sockaddr*>(&from),
                         &length),
              5);
    EXPECT_EQ(Ipv4Address(ntohl(from.sin_addr.s_addr)), Ipv4Address(127, 64, 0, 9));

    // A plain recv into the 64-byte buffer would return 64, just as for a datagram that fits
    // exactly. Getting the full 1000 back is what lets a caller tell a cut one.
    const ByteBuffer large(1000, 0x44);
    ::sendto(server.socket.get(), large.data(), large.size(), 0, reinterpret_cast<const sockaddr*>(&from),
             length);
    pollfd entry{flow->get(), POLLIN, 0};
    ASSERT_EQ(::poll(&entry, 1, 2000), 1);
    const Result<std::size_t> cut = receive_datagram(flow->get(), small);
    ASSERT_TRUE(cut.has_value());
    EXPECT_EQ(*cut, large.size());  // longer than the buffer: the caller drops it

    server.socket.reset();
    // The send succeeds because the closed port is reported later, by an ICMP message that the
    // kernel keeps as a pending error on the connected socket. The pause lets it arrive, and the
    // next receive returns it.
    ASSERT_TRUE(send_datagram(flow->get(), as_bytes("anyone?")).has_value());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const Result<std::size_t> refused = receive_datagram(flow->get(), small);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), ErrorKind::connection_refused);
}

TEST(GameServerSockets, TheOpenFileLimitIsRaisedToTheHardLimit) {
    const Result<u64> raised = raise_open_file_limit();
    ASSERT_TRUE(raised.has_value()) << raised.error().to_string();
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    EXPECT_EQ(limit.rlim_cur, limit.rlim_max);
    EXPECT_EQ(*raised, static_cast<u64>(limit.rlim_max));
}

}  // namespace
}  // namespace veskaloom::platform
