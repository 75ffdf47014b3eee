// Receive offload on a real network path: a sender in one network namespace, the receiver in
// another, a veth pair with GRO on between them. The receiving veth coalesces a burst of
// equal-sized datagrams, and the batch hands every one over whole and in order.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "platform/os_error.hpp"
#include "platform/process.hpp"
#include "platform/udp_socket.hpp"
#include "testkit/child_process.hpp"

namespace veskaloom::platform {
namespace {

constexpr Ipv4Endpoint k_receiver{Ipv4Address(10, 9, 0, 1), 7844};
constexpr Ipv4Endpoint k_sender{Ipv4Address(10, 9, 0, 2), 7845};
constexpr std::size_t k_burst = 48;
constexpr std::size_t k_size = 1200;
constexpr std::size_t k_slots = 4;

bool run(std::vector<std::string> arguments) {
    Result<ProgramOutput> ran = run_program(arguments, std::chrono::seconds(10));
    return ran && ran->exit_code == 0;
}

bool ip(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), "/usr/sbin/ip");
    return run(std::move(arguments));
}

UniqueFd this_network() { return UniqueFd(::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC)); }

Result<UniqueFd> bound_socket(Ipv4Endpoint local, Ipv4Endpoint peer) {
    UniqueFd socket(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(local.port);
    address.sin_addr.s_addr = htonl(local.address.to_u32());
    if (!socket || ::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        return platform::os_error(errno);
    VK_TRY(connect_udp_socket(socket.get(), peer));
    return socket;
}

ByteBuffer datagram(std::size_t number) {
    ByteBuffer bytes(k_size);
    for (std::size_t i = 0; i < k_size; ++i) bytes[i] = static_cast<u8>(number * 31 + i);
    return bytes;
}

// In the child, in namespaces of its own: 0 when the burst came whole and in order, in fewer
// receives than it would take without coalescing.
int burst_through_veth() {
    if (::unshare(CLONE_NEWNET) != 0) return 10;
    const UniqueFd receiving = this_network();
    if (::unshare(CLONE_NEWNET) != 0) return 11;
    const UniqueFd sending = this_network();
    if (!receiving || !sending || !ip({"link", "set", "lo", "up"})) return 12;
    if (::setns(receiving.get(), CLONE_NEWNET) != 0) return 13;
    const std::string sending_path =
        "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(sending.get());
    if (!ip({"link", "set", "lo", "up"}) ||
        !ip({"link", "add", "v0", "type", "veth", "peer", "name", "v1"}) ||
        !ip({"link", "set", "v1", "netns", sending_path}) ||
        !ip({"addr", "add", "10.9.0.1/24", "dev", "v0"}) || !ip({"link", "set", "v0", "up"}) ||
        !run({"/usr/sbin/ethtool", "-K", "v0", "gro", "on", "rx-udp-gro-forwarding", "on"}))
        return 14;
    // GRO on v0; a veth hands a local sender's datagrams to its peer's GRO only when the peer
    // also takes UDP runs for forwarding.
    Result<UniqueFd> receiver = bound_socket(k_receiver, k_sender);
    if (!receiver || !enable_receive_offload(receiver->get())) return 15;

    if (::setns(sending.get(), CLONE_NEWNET) != 0) return 16;
    // The sending veth cuts a segmentation-offload buffer into datagrams itself, so that the burst
    // enters the receiving veth as separate datagrams in one go.
    if (!ip({"addr", "add", "10.9.0.2/24", "dev", "v1"}) || !ip({"link", "set", "v1", "up"}) ||
        !run({"/usr/sbin/ethtool", "-K", "v1", "tx-udp-segmentation", "off"}))
        return 17;
    Result<UniqueFd> sender = bound_socket(k_sender, k_receiver);
    if (!sender) return 18;
    std::vector<ByteBuffer> sent;
    for (std::size_t i = 0; i < k_burst; ++i) sent.push_back(datagram(i));
    const std::vector<ByteView> views(sent.begin(), sent.end());
    // The first datagram waits for ARP; the burst after it goes in one call.
    if (send_datagrams(sender->get(), std::span(views).first(1)).count != 1) return 19;
    pollfd wait{receiver->get(), POLLIN, 0};
    if (::poll(&wait, 1, 2000) != 1) return 20;
    ByteBuffer burst;
    for (std::size_t i = 1; i < k_burst; ++i) burst.insert(burst.end(), sent[i].begin(), sent[i].end());
    const int segment = k_size;
    if (::setsockopt(sender->get(), SOL_UDP, UDP_SEGMENT, &segment, sizeof segment) != 0) return 21;
    const ByteView whole(burst);
    if (send_datagrams(sender->get(), std::span(&whole, 1)).count != 1) return 21;

    ReceiveBatch batch(k_slots, 2048, true);
    std::vector<ByteBuffer> got;
    std::size_t calls = 0;
    while (got.size() < k_burst && ::poll(&wait, 1, 2000) == 1) {
        if (!receive_datagrams(receiver->get(), batch)) continue;
        ++calls;
        for (const BatchDatagram& one : batch.datagrams()) {
            if (one.from != k_sender) return 22;
            got.emplace_back(one.bytes.begin(), one.bytes.end());
        }
    }
    if (got != sent) return 23;
    return calls < k_burst / k_slots ? 0 : 24;
}

TEST(UdpBatchNetns, ABurstCoalescedByTheVethComesWholeAndInOrder) {
    veskaloom::test::ChildProcess child(burst_through_veth);
    EXPECT_EQ(child.wait(), 0) << "10-18: the network could not be made; 22-23: datagrams came wrong; "
                                  "24: nothing was coalesced";
}

}  // namespace
}  // namespace veskaloom::platform
