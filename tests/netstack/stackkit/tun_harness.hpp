#pragma once
// Runs the stack on a TUN device in a private network namespace of this process, with the
// kernel's own TCP as the peer. Connections the kernel opens are accepted into stack sockets
// and bridged to in-process sinks. Loss, delay and reordering can be injected in both
// directions, since the kernel here has no netem.

#include <functional>
#include <map>
#include <memory>
#include <tuple>

#include "base/random.hpp"
#include "base/result.hpp"
#include "netstack/packet/vnet_header.hpp"
#include "netstack/stack.hpp"
#include "platform/unique_fd.hpp"

namespace veskaloom::netstack::test {

// The kernel's end of the TUN link and the stack's address on it.
inline constexpr u32 kernel_address = 0x0A4D0001;  // 10.77.0.1
inline constexpr u32 stack_address = 0x0A4D0002;   // 10.77.0.2
inline constexpr u16 tun_mtu = 1400;

// A loss burst is an event in time: it takes the next packets of its direction only while it
// lasts, so a sparse direction (the ACKs) loses what it sends then, not its next few packets
// whenever they come.
struct Impairment {
    u32 loss_permille = 0;         // chance that a loss begins at a packet
    u32 burst_length = 1;          // packets lost in a row once it does,
    u64 burst_ms = 1;              // while they come within this time of the first
    bool spare_to_kernel = false;  // no loss on the way to the kernel (the stack's ACKs)
    u32 reorder_permille = 0;
    u64 delay_ms = 0;  // one way
};

class Connection;

// What an accepted connection is bridged to. pump() runs on every pass of the loop.
class Sink {
public:
    virtual ~Sink() = default;
    virtual void pump(Stack& stack, SocketHandle socket) = 0;
};

struct AcceptOptions {
    std::size_t receive_size = 262144;
    std::size_t send_size = 524288;
    bool hold_syn_ack = false;
    std::function<std::unique_ptr<Sink>()> make_sink = nullptr;
};

struct TupleLess {
    bool operator()(const FourTuple& a, const FourTuple& b) const {
        return std::tie(a.remote.address, a.remote.port, a.local.address, a.local.port) <
               std::tie(b.remote.address, b.remote.port, b.local.address, b.local.port);
    }
};

struct Connection {
    FourTuple tuple;
    SocketHandle socket;
    ByteBuffer receive_buffer;
    ByteBuffer send_region;
    std::unique_ptr<Sink> sink;
};

class TunHarness final : public Device {
public:
    // Moves this process into a fresh network namespace and opens the TUN device there; with
    // offloads, the kernel hands the stack TCP segments of up to 64 KiB with partial checksums.
    static Result<std::unique_ptr<TunHarness>> create(u64 seed = 1, bool offloads = false);
    ~TunHarness() override;

    const std::string& interface_name() const { return name_; }
    Stack& stack() { return stack_; }
    u64 now() const;

    // Connections to this port are accepted with these options; other ports get resets.
    void accept_on(u16 port, AcceptOptions options) { accept_[port] = std::move(options); }
    void set_impairment(const Impairment& impairment) { impairment_ = impairment; }

    // Pumps packets, timers and sinks until done() holds or the time runs out; false on time-out.
    bool run_until(const std::function<bool()>& done, u64 timeout_ms);
    void run_for(u64 ms);
    // One pass: what the kernel sent reaches the stack, the sinks run, and the stack sends all it
    // may before it can hear from the kernel again.
    void pump(int wait_ms = 0);
    // Packets the stack has sent to the kernel so far.
    u64 packets_to_kernel() const { return packets_to_kernel_; }
    // TCP segments larger than the MTU that the kernel handed over (offloads on).
    u64 large_segments_from_kernel() const { return large_segments_from_kernel_; }
    // Packets the impairment has let through and lost, towards the kernel and towards the stack.
    struct PathCounters {
        u64 passed = 0;
        u64 lost = 0;
    };
    const std::array<PathCounters, 2>& path_counters() const { return path_counters_; }

    std::map<FourTuple, Connection, TupleLess>& connections() { return connections_; }
    Connection* connection_on(u16 kernel_port);

    MutableByteView transmit(std::size_t length) override;

private:
    TunHarness(platform::UniqueFd fd, std::string name, u64 seed, bool offloads);
    void from_kernel(ByteView packet, TransportChecksum checksum);
    // A frame read from the device, its virtio-net header in front when offloads are on.
    void from_device(ByteView frame);
    void to_kernel(ByteView packet);
    void send_later(bool to_stack, ByteView packet, TransportChecksum checksum = TransportChecksum::verify);
    void deliver(bool to_stack, ByteView packet, TransportChecksum checksum = TransportChecksum::verify);

    platform::UniqueFd fd_;
    std::string name_;
    // Bytes in front of every packet on the device: the virtio-net header with offloads on.
    std::size_t frame_header_ = 0;
    Stack stack_;
    SeededRandom random_;
    Impairment impairment_;
    std::map<u16, AcceptOptions> accept_;
    std::map<FourTuple, Connection, TupleLess> connections_;
    struct Delayed {
        u64 due = 0;
        bool to_stack = false;
        ByteBuffer packet;
        TransportChecksum checksum = TransportChecksum::verify;
    };
    std::vector<Delayed> delayed_;
    std::optional<Delayed> held_for_reorder_;
    struct Burst {
        u32 left = 0;  // packets still to lose
        u64 ends_at = 0;
    };
    std::array<Burst, 2> bursts_{};  // towards the kernel and the stack
    std::array<PathCounters, 2> path_counters_{};
    std::array<u8, 65536 + packet::vnet_header_size> out_{};
    std::size_t out_length_ = 0;
    u64 packets_to_kernel_ = 0;
    u64 large_segments_from_kernel_ = 0;
};

// A kernel TCP socket in the harness's namespace, non-blocking, connecting to the stack.
class KernelSocket {
public:
    static Result<KernelSocket> connect(u16 port, int receive_buffer = 0);
    int fd() const { return fd_.get(); }
    u16 local_port() const;
    bool connected() const;
    // Non-blocking; bytes sent, 0 when the socket buffer is full.
    std::size_t send_some(ByteView data);
    // Non-blocking; bytes read, 0 when none waits; -1 at end of stream; -errno on error.
    long receive_some(MutableByteView out);
    void shutdown_write();
    void reset();  // SO_LINGER 0 and close

private:
    explicit KernelSocket(platform::UniqueFd fd) : fd_(std::move(fd)) {}
    platform::UniqueFd fd_;
};

// Runs a command in the current namespace and returns its standard output.
std::string run_command(const std::string& command);

}  // namespace veskaloom::netstack::test
