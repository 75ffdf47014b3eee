// Throughput of the user-space stack, printed side by side:
//   - bulk kernel-to-stack through a TUN device, against kernel-to-kernel over a veth pair with
//     its offloads on and off (all at MTU 1400, in namespaces of this process's own): three
//     interleaved runs each, with each side's CPU, Gbit/s per core of the whole path, and the
//     congestion control (pinned), MSS, buffers, offloads and queue lengths they ran with;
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
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <thread>

#include "netstack/stack.hpp"
#include "platform/unique_fd.hpp"
#include "stackkit/segments.hpp"
#include "stackkit/steady_stream.hpp"
#include "stackkit/tun_harness.hpp"
#include "testkit/alloc_counter.hpp"

namespace {

using namespace veskaloom;
using namespace veskaloom::netstack;
using namespace veskaloom::netstack::test;
using Clock = std::chrono::steady_clock;

double gbits(double bytes, Clock::duration elapsed) {
    return bytes * 8 / std::chrono::duration<double>(elapsed).count() / 1e9;
}

struct InProcess {
    double gbit = 0;
    double allocations_per_packet = 0;
};

InProcess in_process_receive(double seconds) {
    SteadyReceive stream;
    u64 bytes = 0, count = 0, allocations = 0;
    const auto start = Clock::now();
    while (Clock::now() - start < std::chrono::duration<double>(seconds)) {
        veskaloom::test::AllocationScope scope;
        bytes += stream.run_batch();
        allocations += scope.count();
        count += SteadyReceive::k_batch;
    }
    if (stream.state() != TcpState::established) std::abort();
    return {gbits(static_cast<double>(bytes), Clock::now() - start),
            static_cast<double>(allocations) / static_cast<double>(count)};
}

InProcess in_process_send(double seconds) {
    SteadySend stream;
    u64 bytes = 0, count = 0, allocations = 0;
    const auto start = Clock::now();
    while (Clock::now() - start < std::chrono::duration<double>(seconds)) {
        veskaloom::test::AllocationScope scope;
        const SteadySend::Round round = stream.run_round();
        allocations += scope.count();
        bytes += round.bytes;
        count += round.segments;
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
        establish(*stack, device, socket, {k_steady_peer.address, static_cast<u16>(1024 + i)}, 1000);
    }
    const std::size_t after = in_use();
    return static_cast<double>(after - before) / count;
}

// ---- Through the kernel ---------------------------------------------------------------------

constexpr std::size_t kernel_bytes = std::size_t{512} << 20;
constexpr u8 stream_byte = 0x3C;
// Every kernel TCP socket here uses this congestion control unless a run names another,
// whatever the host's default.
constexpr const char* default_congestion = "cubic";

double thread_cpu_seconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

void pin_congestion(int fd, const char* congestion = default_congestion) {
    setsockopt(fd, IPPROTO_TCP, TCP_CONGESTION, congestion, static_cast<socklen_t>(std::strlen(congestion)));
}

// A kernel socket's settings that shape its throughput, as one line.
std::string describe_socket(int fd) {
    char algorithm[16] = {};
    socklen_t length = sizeof algorithm;
    getsockopt(fd, IPPROTO_TCP, TCP_CONGESTION, algorithm, &length);
    int mss = 0, send_buffer = 0, receive_buffer = 0;
    length = sizeof mss;
    getsockopt(fd, IPPROTO_TCP, TCP_MAXSEG, &mss, &length);
    length = sizeof send_buffer;
    getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &send_buffer, &length);
    length = sizeof receive_buffer;
    getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, &length);
    char text[160];
    std::snprintf(text, sizeof text, "congestion %s, MSS %d, SO_SNDBUF %d, SO_RCVBUF %d", algorithm, mss,
                  send_buffer, receive_buffer);
    return text;
}

// An interface of this namespace: its MTU, transmit queue length and offloads.
std::string describe_interface(const std::string& name) {
    std::string offloads = run_command(
        "ethtool -k " + name +
        " 2>/dev/null | grep -E '^(tx-checksumming|tcp-segmentation-offload|generic-segmentation-offload|"
        "generic-receive-offload):' | sed 's/-offload//; s/tcp-segmentation/tso/; "
        "s/generic-segmentation/gso/; s/generic-receive/gro/; s/tx-checksumming/tx-csum/' | tr '\\n' ' '");
    // From rtnetlink: sysfs shows the namespace it was mounted in.
    const std::string link =
        run_command("ip -o link show dev " + name + " | grep -o 'mtu [0-9]*\\|qlen [0-9]*' | tr '\\n' ' '");
    return name + ": " + link + offloads;
}

// One run of a path: its throughput and the CPU of each side.
struct PathRun {
    double gbit = 0;
    double wall_s = 0;
    double sender_cpu_s = 0;
    double receiver_cpu_s = 0;
    std::string settings;  // printed once per path
    std::string losses;    // of a run with loss

    double cores() const { return (sender_cpu_s + receiver_cpu_s) / wall_s; }
};

// What a lossy run went through: the share of packets lost each way, and the kernel sender's
// retransmissions and time-outs (counted in the harness's own namespace).
std::string describe_losses(const TunHarness& harness) {
    const auto share = [](const TunHarness::PathCounters& path) {
        const u64 total = path.passed + path.lost;
        return total == 0 ? 0.0 : 100.0 * static_cast<double>(path.lost) / static_cast<double>(total);
    };
    const auto counter = [](const char* name) {
        const std::string line = run_command(std::string("nstat -asz ") + name);
        const auto at = line.find(name);
        return at == std::string::npos ? 0UL
                                       : std::strtoul(line.c_str() + at + std::strlen(name), nullptr, 10);
    };
    char text[200];
    std::snprintf(text, sizeof text,
                  "lost %.2f%% of data, %.2f%% of ACKs; kernel retransmitted %lu, %lu time-outs",
                  share(harness.path_counters()[1]), share(harness.path_counters()[0]),
                  counter("TcpRetransSegs"), counter("TcpExtTCPTimeouts"));
    return text;
}

// Counts and drops what arrives, checking the first byte of every piece: no hashing in the
// timed path.
class CountingSink final : public Sink {
public:
    void pump(Stack& stack, SocketHandle socket) override {
        for (ByteView front; !(front = stack.receive_front(socket)).empty();) {
            if (front.front() != stream_byte) corrupt = true;
            received += front.size();
            stack.consume(socket, front.size());
        }
        if (stack.state(socket) == TcpState::close_wait && !closed) {
            stack.close(socket);
            closed = true;
        }
    }

    std::size_t received = 0;
    bool corrupt = false;
    bool closed = false;
};

struct KernelRun {
    std::size_t bytes = kernel_bytes;
    std::size_t window = 262144;
    Impairment impairment;
    bool kernel_sack = true;
    const char* congestion = default_congestion;
    bool offloads = false;  // checksum and segmentation offloads on the TUN device
};

// The kernel sends into the stack through TUN on this one thread: the CPU spent inside the
// kernel socket's send calls (its TCP and the TUN transmit) is the sender's, the rest (reading
// TUN, the stack, its replies) the stack's.
std::optional<PathRun> kernel_to_stack(const KernelRun& run = {}) {
    const std::size_t total = run.bytes;
    auto harness = TunHarness::create(1, run.offloads);
    if (!harness) return std::nullopt;
    (*harness)->set_impairment(run.impairment);
    if (!run.kernel_sack) run_command("sysctl -qw net.ipv4.tcp_sack=0");
    CountingSink* sink = nullptr;
    (*harness)->accept_on(7000, {.receive_size = run.window, .send_size = 16384, .make_sink = [&] {
                                     auto s = std::make_unique<CountingSink>();
                                     sink = s.get();
                                     return s;
                                 }});
    auto kernel = KernelSocket::connect(7000);
    if (!kernel) return std::nullopt;
    pin_congestion(kernel->fd(), run.congestion);
    PathRun result;
    const ByteBuffer chunk(1 << 20, stream_byte);
    std::size_t sent = 0;
    const double cpu_start = thread_cpu_seconds();
    const auto start = Clock::now();
    (*harness)->run_until(
        [&] {
            const double before = thread_cpu_seconds();
            while (sent < total) {
                const std::size_t n =
                    kernel->send_some(ByteView(chunk).first(std::min(chunk.size(), total - sent)));
                if (n == 0) break;
                sent += n;
            }
            result.sender_cpu_s += thread_cpu_seconds() - before;
            return sink && sink->received == total;
        },
        120000);
    result.wall_s = std::chrono::duration<double>(Clock::now() - start).count();
    result.receiver_cpu_s = thread_cpu_seconds() - cpu_start - result.sender_cpu_s;
    if (!sink || sink->received != total || sink->corrupt) return std::nullopt;
    result.gbit = gbits(static_cast<double>(total), Clock::now() - start);
    if (run.impairment.loss_permille > 0) result.losses = describe_losses(**harness);
    result.settings = "kernel sender: " + describe_socket(kernel->fd()) + "; stack window " +
                      std::to_string(run.window) + " bytes, MSS " + std::to_string(tun_mtu - 40) + "; " +
                      describe_interface((*harness)->interface_name());
    if (run.offloads)
        result.settings += "; " + std::to_string((*harness)->large_segments_from_kernel()) +
                           " segments over the MTU from the kernel";
    return result;
}

bool shell(const std::string& command) { return std::system(command.c_str()) == 0; }

// Kernel to kernel over a veth pair between this namespace and a named one, a reader thread in
// the named one; with the veth's offloads on or all off (checksum, TSO, GSO, GRO).
std::optional<PathRun> kernel_to_kernel(bool offloads) {
    // Fresh names each run: a deleted namespace takes its veth away only a while later.
    static int runs = 0;
    const std::string id = std::to_string(getpid()) + "r" + std::to_string(++runs);
    const std::string ns = "vkbench" + id, a = "vka" + id, b = "vkb" + id;
    const std::string off = " tx off rx off tso off gso off gro off";
    if (!shell("ip netns add " + ns) ||
        !shell("ip link add " + a + " mtu 1400 type veth peer name " + b + " mtu 1400") ||
        !shell("ip link set " + b + " netns " + ns) || !shell("ip addr add 10.78.0.1/24 dev " + a) ||
        !shell("ip link set " + a + " up") || !shell("ip -n " + ns + " addr add 10.78.0.2/24 dev " + b) ||
        !shell("ip -n " + ns + " link set " + b + " up") || !shell("ip -n " + ns + " link set lo up") ||
        (!offloads && (!shell("ethtool -K " + a + off + " >/dev/null 2>&1") ||
                       !shell("ip netns exec " + ns + " ethtool -K " + b + off + " >/dev/null 2>&1")))) {
        shell("ip netns del " + ns + " 2>/dev/null");
        return std::nullopt;
    }
    std::atomic<int> listening{0};
    std::size_t received = 0;
    bool corrupt = false;
    double reader_cpu = 0;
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
        pin_congestion(connection.get());
        const double start = thread_cpu_seconds();
        std::vector<u8> buffer(1 << 20);
        for (ssize_t n; (n = read(connection.get(), buffer.data(), buffer.size())) > 0;) {
            if (buffer[0] != stream_byte) corrupt = true;
            received += static_cast<std::size_t>(n);
        }
        reader_cpu = thread_cpu_seconds() - start;
    });
    while (listening == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::optional<PathRun> result;
    if (listening == 1) {
        const platform::UniqueFd fd(socket(AF_INET, SOCK_STREAM, 0));
        pin_congestion(fd.get());
        PathRun run;
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(7001);
        to.sin_addr.s_addr = htonl(0x0A4E0002);
        const ByteBuffer chunk(1 << 20, stream_byte);
        const double cpu_start = thread_cpu_seconds();
        const auto start = Clock::now();
        if (connect(fd.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
            for (std::size_t sent = 0; sent < kernel_bytes;) {
                const ssize_t n = write(fd.get(), chunk.data(), std::min(chunk.size(), kernel_bytes - sent));
                if (n <= 0) break;
                sent += static_cast<std::size_t>(n);
            }
        }
        run.settings = "kernel sender: " + describe_socket(fd.get()) + "; " + describe_interface(a);
        shutdown(fd.get(), SHUT_WR);
        run.sender_cpu_s = thread_cpu_seconds() - cpu_start;
        reader.join();
        run.wall_s = std::chrono::duration<double>(Clock::now() - start).count();
        run.receiver_cpu_s = reader_cpu;
        run.gbit = gbits(kernel_bytes, Clock::now() - start);
        if (received == kernel_bytes && !corrupt) result = run;
    } else {
        reader.join();
    }
    shell("ip netns del " + ns);
    return result;
}

std::string figure(std::optional<double> value) {
    if (!value) return "n/a (needs root and TUN; or not done in 120 s)";
    char text[32];
    std::snprintf(text, sizeof text, "%.2f Gbit/s", *value);
    return text;
}

std::optional<double> gbit_of(const std::optional<PathRun>& run) {
    if (!run) return std::nullopt;
    return run->gbit;
}

// min / median / max of one figure over a path's runs.
std::string spread(const std::vector<PathRun>& runs, double (*of)(const PathRun&), const char* unit) {
    std::vector<double> values;
    for (const PathRun& run : runs) values.push_back(of(run));
    std::sort(values.begin(), values.end());
    char text[96];
    std::snprintf(text, sizeof text, "%6.2f / %6.2f / %6.2f %s", values.front(), values[values.size() / 2],
                  values.back(), unit);
    return text;
}

struct Path {
    const char* name;
    std::function<std::optional<PathRun>()> run;
    std::vector<PathRun> runs;
    std::string settings;
};

void print_path(const Path& path) {
    std::printf("%s (%zu runs)\n", path.name, path.runs.size());
    if (path.runs.empty()) {
        std::printf("    n/a (needs root, TUN, veth and ethtool)\n");
        return;
    }
    std::printf("    %s\n", path.settings.c_str());
    std::printf("    throughput            %s\n",
                spread(
                    path.runs, [](const PathRun& run) { return run.gbit; }, "Gbit/s")
                    .c_str());
    std::printf("    sender CPU            %s\n",
                spread(
                    path.runs, [](const PathRun& run) { return run.sender_cpu_s / run.wall_s; }, "cores")
                    .c_str());
    std::printf("    receiver CPU          %s\n",
                spread(
                    path.runs, [](const PathRun& run) { return run.receiver_cpu_s / run.wall_s; }, "cores")
                    .c_str());
    std::printf("    per core of the path  %s\n",
                spread(
                    path.runs, [](const PathRun& run) { return run.gbit / run.cores(); }, "Gbit/s")
                    .c_str());
}

}  // namespace

int main() {
    const InProcess receive = in_process_receive(2.0);
    const InProcess send = in_process_send(2.0);
    const double idle = bytes_per_idle_connection();
    // The kernel runs come last: creating the TUN harness moves this process into a new namespace.
    // Three interleaved runs of each path, in the same process and minute.
    std::vector<Path> paths{
        {"bulk kernel -> stack through TUN (MTU 1400)", [] { return kernel_to_stack(); }, {}, {}},
        {"bulk kernel -> stack through TUN (MTU 1400), offloads on",
         [] {
             KernelRun run;
             run.offloads = true;
             return kernel_to_stack(run);
         },
         {},
         {}},
        {"bulk kernel -> kernel over veth (MTU 1400), offloads on",
         [] { return kernel_to_kernel(true); },
         {},
         {}},
        {"bulk kernel -> kernel over veth (MTU 1400), offloads off",
         [] { return kernel_to_kernel(false); },
         {},
         {}},
    };
    for (int round = 0; round < 3; ++round)
        for (Path& path : paths)
            if (std::optional<PathRun> run = path.run()) {
                path.settings = run->settings;
                path.runs.push_back(std::move(*run));
            }
    // A 1 MiB window without loss, and with about 1% of packets lost in bursts of five, both
    // ways or only on the data's way, under a loss-based (cubic) and a model-based (bbr) kernel
    // sender.
    struct LossRun {
        std::string name;
        KernelRun run;
    };
    std::vector<LossRun> loss_runs;
    for (const char* algorithm : {"cubic", "bbr"}) {
        KernelRun run;
        run.bytes = std::size_t{128} << 20;
        run.window = std::size_t{1} << 20;
        run.congestion = algorithm;
        const std::string prefix = std::string("kernel (") + algorithm + ") -> stack, 1 MiB window, ";
        loss_runs.push_back({prefix + "no loss", run});
        run.impairment.loss_permille = 2;
        run.impairment.burst_length = 5;
        loss_runs.push_back({prefix + "1% burst loss both ways, SACK", run});
        run.impairment.spare_to_kernel = true;
        loss_runs.push_back({prefix + "1% burst loss of data only, SACK", run});
        run.impairment.spare_to_kernel = false;
        run.kernel_sack = false;
        loss_runs.push_back({prefix + "1% burst loss both ways, no SACK", run});
    }
    std::vector<std::optional<PathRun>> loss_results;
    for (const LossRun& loss : loss_runs) loss_results.push_back(kernel_to_stack(loss.run));

    std::printf("%zu MiB a run; min / median / max; CPU as user + system time of each side's thread\n",
                kernel_bytes >> 20);
    for (const Path& path : paths) print_path(path);
    for (std::size_t i = 0; i < loss_runs.size(); ++i) {
        std::printf("%-64s %s\n", loss_runs[i].name.c_str(), figure(gbit_of(loss_results[i])).c_str());
        if (loss_results[i] && !loss_results[i]->losses.empty())
            std::printf("    %s\n", loss_results[i]->losses.c_str());
    }
    std::printf("%-56s %.2f Gbit/s per core, %.3f allocations per packet\n",
                "in-process receive (no TUN, MSS 1360)", receive.gbit, receive.allocations_per_packet);
    std::printf("%-56s %.2f Gbit/s per core, %.3f allocations per packet\n",
                "in-process send (no TUN, MSS 1360)", send.gbit, send.allocations_per_packet);
    std::printf("%-56s %.0f bytes (caller buffers excluded)\n", "stack memory per idle connection", idle);
    return 0;
}
