// Packets per second between the boost adapter and the engine's channel, in a network
// namespace of this process's own:
//   - captured: the kernel's UDP datagrams to an address routed into the adapter, read by the
//     adapter's thread into the engine's channel and taken on a loop as the engine takes them
//     (one wait, then up to 256 more), with heap allocations per packet;
//   - written: packets the engine writes into the adapter, and those the kernel's socket receives.
// Needs root; prints figures and never fails.

#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "agent/boost/adapter.hpp"
#include "base/async/loop.hpp"
#include "netstack/packet/builders.hpp"
#include "platform/routes.hpp"
#include "platform/unique_fd.hpp"
#include "testkit/alloc_counter.hpp"

namespace {

using namespace veskaloom;
namespace routing = veskaloom::boost;
using Clock = std::chrono::steady_clock;

// Measures both directions of the adapter for two payload sizes. For captured packets a second
// thread sends datagrams to k_game, which is routed into the adapter, while the main thread takes
// the packets off the channel; closing the session is what ends that task. For written packets the
// main thread sends one prepared packet over and over, and a second thread counts what a kernel
// socket receives until it falls quiet. Each run opens an adapter of its own under the same name,
// so the runs have to follow one another.
constexpr Ipv4Address k_game{198, 51, 100, 1};
constexpr u16 k_game_port = 9;
constexpr u16 k_player_port = 40000;
constexpr std::size_t k_packets = 400000;
// Datagrams per sendmmsg call: 400,000 packets are 6250 full batches.
constexpr std::size_t k_batch = 64;

// Filled from two threads: the sending thread writes sent, read, dropped and sending_seconds, the
// main thread the rest, so the whole is read only after the join. sending_seconds ends with the
// last batch, while seconds runs until the channel is closed and drained.
struct Captured {
    u64 sent = 0;
    u64 read = 0;     // by the adapter's thread
    u64 dropped = 0;  // for a full channel
    u64 taken = 0;    // by the engine's task
    double seconds = 0;
    double sending_seconds = 0;
    double allocations_per_packet = 0;
};

struct Written {
    u64 written = 0;
    u64 received = 0;
    double seconds = 0;
};

sockaddr_in socket_address(Ipv4Address address, u16 port) {
    sockaddr_in out{};
    out.sin_family = AF_INET;
    out.sin_port = htons(port);
    out.sin_addr.s_addr = htonl(address.to_u32());
    return out;
}

// The kernel sends datagrams of `payload` bytes as fast as it takes them, in batches.
u64 blast(std::size_t payload) {
    platform::UniqueFd socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in to = socket_address(k_game, k_game_port);
    std::vector<u8> bytes(payload, 0x42);
    iovec vector{bytes.data(), bytes.size()};
    // The 64 messages all point at the same address and the same payload, which works because
    // sending only reads them. Both have to stay alive as long as the messages are in use.
    std::array<mmsghdr, k_batch> messages{};
    for (mmsghdr& message : messages) {
        message.msg_hdr.msg_name = &to;
        message.msg_hdr.msg_namelen = sizeof to;
        message.msg_hdr.msg_iov = &vector;
        message.msg_hdr.msg_iovlen = 1;
    }
    u64 sent = 0;
    while (sent < k_packets) {
        // The kernel may take fewer than 64 messages and returns how many it took, so the total
        // can end up to 63 above k_packets. A failed call adds nothing and is repeated.
        const int batch = ::sendmmsg(socket.get(), messages.data(), k_batch, 0);
        if (batch > 0) sent += static_cast<u64>(batch);
    }
    return sent;
}

// With 300 packets queued, the first round takes 1 + 256 and the second 1 + 42. The task ends when
// recv gives no value, which needs the channel closed; without the close in capture, block_on
// would not return.
async::Task<u64> take_like_the_engine(async::Receiver<routing::AdapterPacket>& packets) {
    u64 taken = 0;
    while (std::optional<routing::AdapterPacket> packet = co_await packets.recv()) {
        ++taken;
        for (int more = 0; more < 256; ++more) {
            std::optional<routing::AdapterPacket> next = packets.try_recv();
            if (!next) break;
            ++taken;
        }
    }
    co_return taken;
}

// The adapter with the game address routed into it, and the engine's end of its channel.
struct Adapter {
    // Null when the adapter or its route could not be set up. Callers check it before they touch
    // packets, which is empty in that case.
    std::unique_ptr<routing::AdapterSession> session;
    std::optional<async::Receiver<routing::AdapterPacket>> packets;
};

Adapter open_adapter() {
    auto [sender, receiver] =
        async::make_channel<routing::AdapterPacket>(routing::k_adapter_channel_capacity);
    routing::AdapterSettings settings;
    settings.name = "vkbench";
    Result<std::unique_ptr<routing::AdapterSession>> session =
        routing::create_boost_adapter(settings, std::move(sender));
    // The session is tested first, so a failed creation never reaches the interface index. Without
    // the host route the kernel would not send datagrams for k_game into the adapter. If only the
    // route fails, the session is dropped on return.
    if (!session || !platform::add_host_route((*session)->interface_index(), k_game)) {
        std::fprintf(stderr, "no adapter: %s\n", session ? "no route" : session.error().to_string().c_str());
        return {};
    }
    return {session.release_value(), std::move(receiver)};
}

Captured capture(std::size_t payload) {
    Captured result;
    Adapter opened = open_adapter();
    if (!opened.session) return result;
    routing::AdapterSession& adapter = *opened.session;

    // Opened after the adapter, so the adapter's own set-up is not counted.
    test::AllocationScope allocations;
    const Clock::time_point start = Clock::now();
    // Sending needs a thread of its own, since the main thread runs the loop and has to empty the
    // channel meanwhile; a full channel drops packets.
    std::thread sender_thread([&] {
        result.sent = blast(payload);
        result.sending_seconds = std::chrono::duration<double>(Clock::now() - start).count();
        // The reader has caught up once its count stands still.
        for (u64 last = ~u64{0}; last != adapter.packets_read();) {
            // Two readings 50 ms apart have to agree: counts of 1000, 1200 and 1200 end the wait
            // at the third. The starting value of all ones differs from any real count, so at
            // least one pause takes place.
            last = adapter.packets_read();
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        result.read = adapter.packets_read();
        result.dropped = adapter.packets_dropped();
        routing::close_adapter_session(adapter);  // the channel closes once drained
    });
    async::Loop loop;
    result.taken = loop.block_on(take_like_the_engine(*opened.packets)).release_value();
    result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    sender_thread.join();
    // The divisor is at least 1, so a run that took nothing does not divide by zero.
    result.allocations_per_packet =
        static_cast<double>(allocations.count()) / static_cast<double>(std::max<u64>(result.taken, 1));
    return result;
}

Written write_back(std::size_t payload) {
    Written result;
    const Adapter opened = open_adapter();
    if (!opened.session) return result;

    platform::UniqueFd player(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    const sockaddr_in local = socket_address(routing::k_adapter_address, k_player_port);
    // 64 MiB. The forced option may exceed the system's limit for receive buffers and needs
    // CAP_NET_ADMIN; the large buffer holds what the receiving thread has not read yet.
    const int buffer = 64 << 20;
    ::setsockopt(player.get(), SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof buffer);
    // After 200 ms without a datagram recv returns -1, and that is how the receiving thread ends.
    // Without this timeout the join below would wait forever.
    const timeval quiet{0, 200000};
    ::setsockopt(player.get(), SOL_SOCKET, SO_RCVTIMEO, &quiet, sizeof quiet);
    ::bind(player.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local);
    std::atomic<u64> received{0};
    std::thread receiver_thread([&] {
        std::array<u8, 2048> datagram;
        while (::recv(player.get(), datagram.data(), datagram.size(), 0) > 0) received.fetch_add(1);
    });

    const std::vector<u8> bytes(payload, 0x24);
    // Addressed like an answer from the game, from k_game to the address and port the socket is
    // bound to, so the kernel delivers it there. It is built once, outside the timed loop.
    const std::optional<ByteBuffer> packet = packet::build_udp_reply_packet(
        {k_game, k_game_port}, {routing::k_adapter_address, k_player_port}, bytes, 1);
    const Clock::time_point start = Clock::now();
    for (std::size_t i = 0; i < k_packets; ++i)
        if (opened.session->send(*packet)) ++result.written;
    // Taken before the join, so the receiver's 200 ms of quiet do not count as writing time.
    result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    receiver_thread.join();
    result.received = received.load();
    return result;
}

}  // namespace

int main() {
    // The namespace has to change before the first thread starts: unshare moves the calling
    // thread, and threads made later inherit from it. The interface and the route then exist only
    // in there, and the machine's own routing stays as it was.
    if (::geteuid() != 0 || ::unshare(CLONE_NEWNET) != 0) {
        std::printf("adapter benchmark: needs root for a network namespace of its own\n");
        return 0;
    }
    for (const std::size_t payload : {std::size_t{64}, std::size_t{1200}}) {
        const Captured captured = capture(payload);
        // The two rates have different time bases: packets taken are divided by the whole run,
        // packets offered by the sending time alone.
        std::printf(
            "%4zu-byte datagrams, adapter -> engine channel: %.0f packets/s taken while the kernel offered "
            "%.0f "
            "(%llu sent, %llu read, %llu dropped on a full channel, %llu taken), %.3f allocations per "
            "packet\n",
            payload, static_cast<double>(captured.taken) / captured.seconds,
            static_cast<double>(captured.sent) / captured.sending_seconds,
            static_cast<unsigned long long>(captured.sent), static_cast<unsigned long long>(captured.read),
            static_cast<unsigned long long>(captured.dropped),
            static_cast<unsigned long long>(captured.taken), captured.allocations_per_packet);
        const Written written = write_back(payload);
        std::printf(
            "%4zu-byte datagrams, engine -> adapter: %.0f packets/s written (%llu written, %llu received "
            "by the kernel's socket)\n",
            payload, static_cast<double>(written.written) / written.seconds,
            static_cast<unsigned long long>(written.written),
            static_cast<unsigned long long>(written.received));
    }
    return 0;
}
