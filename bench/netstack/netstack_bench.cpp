// Throughput of the user-space stack, printed side by side:
//   - bulk kernel-to-stack through a TUN device, against kernel-to-kernel over a veth pair
//     (both at MTU 1400, each in namespaces of this process's own);
//   - kernel-to-stack with a 1 MiB window, without loss and with 1% of packets lost in bursts,
//     once with the kernel offering SACK and once with SACK turned off in its namespace;
//   - in-process receive and send with a scripted peer (no TUN), in Gbit/s on one core, with
//     heap allocations per packet;
//   - heap memory per idle established connection, caller buffers excluded.
// Needs root for the namespaces; the in-process figures print either way.

#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <deque>
#include <string>
#include <thread>

#include "netstack/packet/checksum.hpp"
#include "netstack/stack.hpp"
#include "platform/unique_fd.hpp"
#include "support/alloc_counter.hpp"
#include "support/segments.hpp"
#include "support/sinks.hpp"
#include "support/tun_harness.hpp"

namespace {

using namespace veskaloom;
using namespace veskaloom::netstack;
using namespace veskaloom::netstack::testing;
using Clock = std::chrono::steady_clock;

double gbits(double bytes, Clock::duration elapsed) {
    return bytes * 8 / std::chrono::duration<double>(elapsed).count() / 1e9;
}

// Keeps only the latest packet; the benchmark peer reads it back.
class LastPacketDevice final : public Device {
public:
    MutableByteView transmit(std::size_t length) override {
        length_ = length;
        return MutableByteView(buffer_).first(length);
    }
    ByteView last() const { return ByteView(buffer_).first(length_); }

private:
    std::array<u8, 65536> buffer_{};
    std::size_t length_ = 0;
};

const Endpoint peer{0xC6336407, 40000};
const Endpoint local{0xCB007109, 25565};

// Adds delta to the 32-bit field at offset of a TCP packet, keeping its checksum valid.
void bump_field(ByteBuffer& packet, std::size_t offset, u32 delta) {
    u8* field = packet.data() + 20 + offset;
    const u32 old_value = load_be32(field);
    const u32 new_value = old_value + delta;
    store_be32(field, new_value);
    u16 checksum = load_be16(packet.data() + 36);
    checksum = packet::checksum_update(checksum, static_cast<u16>(old_value >> 16),
                                       static_cast<u16>(new_value >> 16));
    checksum = packet::checksum_update(checksum, static_cast<u16>(old_value), static_cast<u16>(new_value));
    store_be16(packet.data() + 36, checksum);
}

struct Established {
    u32 peer_next;
    u32 stack_next;
};

Established handshake(Stack& stack, LastPacketDevice& device, SocketHandle socket, const Endpoint& from,
                      u32 isn) {
    if (!stack.listen(socket, {from, local})) std::abort();
    ByteBuffer options = mss_option(1360);
    const auto scale = window_scale_option(7);
    options.insert(options.end(), scale.begin(), scale.end());
    stack.receive(make_tcp_packet({from, local, isn, 0, packet::tcp_flag::syn, 65535, options, {}}));
    if (!stack.transmit()) std::abort();
    const u32 stack_isn = load_be32(device.last().data() + 24);
    stack.receive(
        make_tcp_packet({from, local, isn + 1, stack_isn + 1, packet::tcp_flag::ack, 65535, {}, {}}));
    return {isn + 1, stack_isn + 1};
}

struct InProcess {
    double gbit = 0;
    double allocations_per_packet = 0;
};

InProcess in_process_receive(double seconds) {
    LastPacketDevice device;
    Stack stack(device, {1400, 1});
    ByteBuffer receive(262144), send(16384);
    const SocketHandle socket = *stack.open({receive, send});
    const Established e = handshake(stack, device, socket, peer, 1000);
    constexpr std::size_t mss = 1360, batch = 64;
    std::vector<ByteBuffer> packets;
    for (std::size_t i = 0; i < batch; ++i)
        packets.push_back(make_tcp_packet({peer,
                                           local,
                                           e.peer_next + static_cast<u32>(i * mss),
                                           e.stack_next,
                                           packet::tcp_flag::ack,
                                           65535,
                                           {},
                                           ByteBuffer(mss, 0x5A)}));
    u64 bytes = 0, count = 0, allocations = 0;
    const auto start = Clock::now();
    while (Clock::now() - start < std::chrono::duration<double>(seconds)) {
        bench::AllocationScope scope;
        for (auto& packet : packets) {
            stack.receive(packet);
            while (stack.transmit()) {
            }
            stack.consume(socket, stack.receive_front(socket).size());
            stack.consume(socket, stack.receive_front(socket).size());
            bump_field(packet, 4, batch * mss);
        }
        allocations += scope.count();
        bytes += batch * mss;
        count += batch;
    }
    if (stack.state(socket) != TcpState::established) std::abort();
    return {gbits(static_cast<double>(bytes), Clock::now() - start),
            static_cast<double>(allocations) / static_cast<double>(count)};
}

InProcess in_process_send(double seconds) {
    LastPacketDevice device;
    Stack stack(device, {1400, 1});
    ByteBuffer receive(65536), send(524288);
    const SocketHandle socket = *stack.open({receive, send});
    const Established e = handshake(stack, device, socket, peer, 1000);
    ByteBuffer ack =
        make_tcp_packet({peer, local, e.peer_next, e.stack_next, packet::tcp_flag::ack, 65535, {}, {}});
    const ByteBuffer data(65536, 0xA5);
    u32 acked = e.stack_next;
    u64 bytes = 0, count = 0, allocations = 0;
    u64 now = 0;
    const auto start = Clock::now();
    while (Clock::now() - start < std::chrono::duration<double>(seconds)) {
        bench::AllocationScope scope;
        while (stack.send(socket, data) > 0) {
        }
        // The peer acknowledges every segment as it arrives.
        while (stack.transmit()) {
            const ByteView out = device.last();
            const u32 end = load_be32(out.data() + 24) + static_cast<u32>(out.size() - 40);
            bump_field(ack, 8, end - acked);
            acked = end;
            bytes += out.size() - 40;
            ++count;
            stack.receive(ack);
        }
        allocations += scope.count();
        stack.set_time(++now);
    }
    return {gbits(static_cast<double>(bytes), Clock::now() - start),
            count ? static_cast<double>(allocations) / static_cast<double>(count) : 0};
}

double bytes_per_idle_connection() {
    constexpr std::size_t count = 10000;
    LastPacketDevice device;
    auto stack = std::make_unique<Stack>(device, StackConfig{1400, 1});
    std::vector<u8> buffers(2 * count);
    // Large blocks (the socket table) are mapped, so count those too.
    const auto in_use = [] {
        const auto info = mallinfo2();
        return info.uordblks + info.hblkhd;
    };
    const std::size_t before = in_use();
    for (std::size_t i = 0; i < count; ++i) {
        const SocketHandle socket =
            *stack->open({MutableByteView(&buffers[2 * i], 1), MutableByteView(&buffers[2 * i + 1], 1)});
        handshake(*stack, device, socket, {peer.address, static_cast<u16>(1024 + i)}, 1000);
    }
    const std::size_t after = in_use();
    return static_cast<double>(after - before) / count;
}

// ---- Through the kernel ---------------------------------------------------------------------

constexpr std::size_t kernel_bytes = std::size_t{512} << 20;

struct KernelRun {
    std::size_t bytes = kernel_bytes;
    std::size_t window = 262144;
    Impairment impairment;
    bool kernel_sack = true;
};

std::optional<double> kernel_to_stack(const KernelRun& run = {}) {
    const std::size_t total = run.bytes;
    auto harness = TunHarness::create(1);
    if (!harness) return std::nullopt;
    (*harness)->set_impairment(run.impairment);
    if (!run.kernel_sack) run_command("sysctl -qw net.ipv4.tcp_sack=0");
    BridgeSink* sink = nullptr;
    (*harness)->accept_on(7000, {.receive_size = run.window, .send_size = 16384, .make_sink = [&] {
                                     auto s = std::make_unique<BridgeSink>();
                                     sink = s.get();
                                     return s;
                                 }});
    auto kernel = KernelSocket::connect(7000);
    if (!kernel) return std::nullopt;
    const ByteBuffer chunk(1 << 20, 0x3C);
    std::size_t sent = 0;
    const auto start = Clock::now();
    (*harness)->run_until(
        [&] {
            while (sent < total) {
                const std::size_t n =
                    kernel->send_some(ByteView(chunk).first(std::min(chunk.size(), total - sent)));
                if (n == 0) break;
                sent += n;
            }
            return sink && sink->received == total;
        },
        120000);
    if (!sink || sink->received != total) return std::nullopt;
    return gbits(static_cast<double>(total), Clock::now() - start);
}

bool shell(const std::string& command) { return std::system(command.c_str()) == 0; }

// A veth pair between this namespace and a named one, a reader thread in the named one.
std::optional<double> kernel_to_kernel() {
    const std::string id = std::to_string(getpid());
    const std::string ns = "vkbench" + id, a = "vkva" + id, b = "vkvb" + id;
    if (!shell("ip netns add " + ns) ||
        !shell("ip link add " + a + " mtu 1400 type veth peer name " + b + " mtu 1400") ||
        !shell("ip link set " + b + " netns " + ns) || !shell("ip addr add 10.78.0.1/24 dev " + a) ||
        !shell("ip link set " + a + " up") || !shell("ip -n " + ns + " addr add 10.78.0.2/24 dev " + b) ||
        !shell("ip -n " + ns + " link set " + b + " up") || !shell("ip -n " + ns + " link set lo up")) {
        shell("ip netns del " + ns + " 2>/dev/null");
        return std::nullopt;
    }
    std::atomic<int> listening{0};
    std::size_t received = 0;
    std::thread reader([&] {
        const platform::UniqueFd ns_fd(open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC));
        const platform::UniqueFd listener(
            ns_fd && setns(ns_fd.get(), CLONE_NEWNET) == 0 ? socket(AF_INET, SOCK_STREAM, 0) : -1);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(7001);
        address.sin_addr.s_addr = htonl(0x0A4E0002);
        if (!listener || bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener.get(), 1) != 0) {
            listening = -1;
            return;
        }
        listening = 1;
        const platform::UniqueFd connection(accept(listener.get(), nullptr, nullptr));
        std::vector<u8> buffer(1 << 20);
        for (ssize_t n; (n = read(connection.get(), buffer.data(), buffer.size())) > 0;)
            received += static_cast<std::size_t>(n);
    });
    while (listening == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::optional<double> result;
    if (listening == 1) {
        const platform::UniqueFd fd(socket(AF_INET, SOCK_STREAM, 0));
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(7001);
        to.sin_addr.s_addr = htonl(0x0A4E0002);
        const ByteBuffer chunk(1 << 20, 0x3C);
        const auto start = Clock::now();
        if (connect(fd.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
            for (std::size_t sent = 0; sent < kernel_bytes;) {
                const ssize_t n = write(fd.get(), chunk.data(), std::min(chunk.size(), kernel_bytes - sent));
                if (n <= 0) break;
                sent += static_cast<std::size_t>(n);
            }
        }
        shutdown(fd.get(), SHUT_WR);
        reader.join();
        if (received == kernel_bytes) result = gbits(kernel_bytes, Clock::now() - start);
    } else {
        reader.join();
    }
    shell("ip netns del " + ns);
    return result;
}

std::string figure(std::optional<double> value) {
    if (!value) return "n/a (needs root and TUN)";
    char text[32];
    std::snprintf(text, sizeof text, "%.2f Gbit/s", *value);
    return text;
}

}  // namespace

int main() {
    const InProcess receive = in_process_receive(2.0);
    const InProcess send = in_process_send(2.0);
    const double idle = bytes_per_idle_connection();
    // The kernel runs come last: creating the TUN harness moves this process into a new namespace.
    const auto via_tun = kernel_to_stack();
    const auto via_veth = kernel_to_kernel();
    KernelRun run;
    run.bytes = std::size_t{128} << 20;
    run.window = std::size_t{1} << 20;
    const auto clean = kernel_to_stack(run);
    // About 1% of packets lost, in bursts of five, both ways.
    run.impairment.loss_permille = 2;
    run.impairment.burst_length = 5;
    const auto with_sack = kernel_to_stack(run);
    run.kernel_sack = false;
    const auto without_sack = kernel_to_stack(run);

    std::printf("%-56s %s\n", "bulk kernel -> stack through TUN (MTU 1400)", figure(via_tun).c_str());
    std::printf("%-56s %s\n", "bulk kernel -> kernel over veth (MTU 1400)", figure(via_veth).c_str());
    std::printf("%-56s %s\n", "kernel -> stack, 1 MiB window, no loss", figure(clean).c_str());
    std::printf("%-56s %s\n", "kernel -> stack, 1 MiB window, 1% burst loss, SACK",
                figure(with_sack).c_str());
    std::printf("%-56s %s\n", "kernel -> stack, 1 MiB window, 1% burst loss, no SACK",
                figure(without_sack).c_str());
    std::printf("%-56s %.2f Gbit/s per core, %.3f allocations per packet\n",
                "in-process receive (no TUN, MSS 1360)", receive.gbit, receive.allocations_per_packet);
    std::printf("%-56s %.2f Gbit/s per core, %.3f allocations per packet\n",
                "in-process send (no TUN, MSS 1360)", send.gbit, send.allocations_per_packet);
    std::printf("%-56s %.0f bytes (caller buffers excluded)\n", "stack memory per idle connection", idle);
    return 0;
}
