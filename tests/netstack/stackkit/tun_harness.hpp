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
#include "netstack/stack.hpp"
#include "platform/unique_fd.hpp"

namespace veskaloom::netstack::test {

// The kernel's end of the TUN link and the stack's address on it.
inline constexpr u32 kernel_address = 0x0A4D0001;  // 10.77.0.1
inline constexpr u32 stack_address = 0x0A4D0002;   // 10.77.0.2
inline constexpr u16 tun_mtu = 1400;

struct Impairment {
    u32 loss_permille = 0;  // chance that a loss begins at a packet
    u32 burst_length = 1;   // packets lost in a row once it does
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
    // Moves this process into a fresh network namespace and opens the TUN device there.
    static Result<std::unique_ptr<TunHarness>> create(u64 seed = 1);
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

    std::map<FourTuple, Connection, TupleLess>& connections() { return connections_; }
    Connection* connection_on(u16 kernel_port);

    MutableByteView transmit(std::size_t length) override;

private:
    TunHarness(platform::UniqueFd fd, std::string name, u64 seed);
    void from_kernel(ByteView packet);
    void to_kernel(ByteView packet);
    void send_later(bool to_stack, ByteView packet);
    void deliver(bool to_stack, ByteView packet);

    platform::UniqueFd fd_;
    std::string name_;
    Stack stack_;
    SeededRandom random_;
    Impairment impairment_;
    std::map<u16, AcceptOptions> accept_;
    std::map<FourTuple, Connection, TupleLess> connections_;
    struct Delayed {
        u64 due;
        bool to_stack;
        ByteBuffer packet;
    };
    std::vector<Delayed> delayed_;
    std::optional<std::pair<bool, ByteBuffer>> held_for_reorder_;
    std::array<u32, 2> burst_left_{};  // packets still to lose, towards the kernel and the stack
    std::array<u8, 65536> out_{};
    std::size_t out_length_ = 0;
    u64 packets_to_kernel_ = 0;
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
