#pragma once
// A user-space TCP/IP stack for terminating player TCP: IPv4 only, passive open only,
// single-threaded, one instance per owner. The device has medium IP (bare IPv4 packets).
// Packets for any destination address are taken; each socket listens on one full 4-tuple,
// so two players' SYNs to one public port never meet each other's sockets. Buffers belong to
// the caller. Nothing is allocated per packet: ingress reads the caller's bytes, egress writes
// into the buffer the device hands out.

#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "netstack/byte_ring.hpp"
#include "netstack/cubic.hpp"
#include "netstack/packet/builders.hpp"
#include "netstack/packet/ipv4.hpp"
#include "netstack/rtt_estimator.hpp"
#include "netstack/timer_heap.hpp"

namespace veskaloom::netstack {

namespace test {
struct StackPeer;
}

enum class TcpState : u8 {
    closed,
    listen,
    syn_received,
    established,
    fin_wait_1,
    fin_wait_2,
    close_wait,
    closing,
    last_ack,
    time_wait,
};

std::string_view tcp_state_name(TcpState state);

struct FourTuple {
    Ipv4Endpoint remote;
    Ipv4Endpoint local;
    bool operator==(const FourTuple&) const = default;
};

struct FourTupleHash {
    std::size_t operator()(const FourTuple& t) const {
        const u64 a = (u64{t.remote.address.to_u32()} << 32) | t.local.address.to_u32();
        const u64 b = (u64{t.remote.port} << 16) | t.local.port;
        return std::hash<u64>{}(a * 0x9E3779B97F4A7C15ULL ^ b);
    }
};

// Names a socket; a handle outlives its socket harmlessly (its generation no longer matches).
struct SocketHandle {
    u32 index = ~u32{0};
    u32 generation = 0;
    bool operator==(const SocketHandle&) const = default;
};

struct SocketOptions {
    MutableByteView receive_buffer;
    MutableByteView send_region;
    // While set, a socket in SYN-RECEIVED sends nothing until release_syn_ack.
    bool hold_syn_ack = false;
    // Idle time before a keep-alive probe and between probes; 0 turns keep-alive off.
    u64 keepalive_interval_ms = 0;
    // With keep-alive on: the connection is aborted after this long without hearing the peer.
    u64 keepalive_timeout_ms = 0;
};

struct StackConfig {
    u16 mtu = 1500;
    // Keys the initial sequence numbers (RFC 6528).
    u64 seed = 0;
};

enum class TransportChecksum : u8 { verify, trusted };

// The device under the stack. Received packets are handed to Stack::receive one by one.
class Device {
public:
    virtual ~Device() = default;
    // A buffer of exactly length bytes for one outgoing IPv4 packet, or an empty view when the
    // device cannot take a packet now (the stack keeps it pending).
    virtual MutableByteView transmit(std::size_t length) = 0;
};

struct StackCounters {
    u64 packets_in = 0;
    u64 packets_dropped = 0;  // not TCP, fragments, bad checksums, broken headers
    u64 packets_out = 0;
    u64 resets_out = 0;
    u64 retransmissions = 0;
};

class Stack {
public:
    Stack(Device& device, const StackConfig& config);
    ~Stack();
    Stack(const Stack&) = delete;
    Stack& operator=(const Stack&) = delete;

    // A closed socket over the caller's buffers, which must stay valid until remove.
    Result<SocketHandle> open(const SocketOptions& options);
    // Passive open bound to one peer: only a SYN from tuple.remote to tuple.local is taken.
    Result<void> listen(SocketHandle socket, const FourTuple& tuple);
    // Lets a held SYN-ACK go out.
    void release_syn_ack(SocketHandle socket);
    // Sends FIN once the queued data is out (RFC 9293 CLOSE); in SYN-RECEIVED only once the
    // handshake has completed, and a held SYN-ACK stays held until release_syn_ack.
    void close(SocketHandle socket);
    // Sends a reset when synchronized and moves to CLOSED (RFC 9293 ABORT).
    void abort(SocketHandle socket);
    // Forgets the socket and its 4-tuple; sends nothing.
    void remove(SocketHandle socket);

    TcpState state(SocketHandle socket) const;
    std::size_t receive_fill(SocketHandle socket) const;
    std::size_t receive_capacity(SocketHandle socket) const;
    std::size_t send_fill(SocketHandle socket) const;
    std::size_t send_capacity(SocketHandle socket) const;
    // Lets the socket use only the first `capacity` bytes of its send region: no byte beyond them
    // is written from now on, and send() takes at most the capacity less the fill. A socket opens
    // with the whole region. The bytes queued stay queued, in order, when the capacity grows, and
    // when it shrinks to no less than them (they may then move within the old capacity). False,
    // with nothing changed, for an unknown socket, 0, more than the region, or less than
    // send_fill(). Grow it as the sender's budget allows and shrink it once the buffer is empty,
    // so that an idle region's far part can be given back.
    bool set_send_capacity(SocketHandle socket, std::size_t capacity);
    // The bytes at the contiguous front of the receive buffer; valid until the next call
    // that changes the socket.
    ByteView receive_front(SocketHandle socket) const;
    // Takes count bytes off the front of the receive buffer, opening the window.
    void consume(SocketHandle socket, std::size_t count);
    // Queues as much of data as the send buffer takes (ESTABLISHED or CLOSE-WAIT only).
    std::size_t send(SocketHandle socket, ByteView data);

    // Advances the clock (milliseconds, monotonic) and runs the timers that fell due.
    void set_time(u64 now_ms);
    // Takes one received IPv4 packet. A TCP segment may be larger than the MSS, as a device
    // with receive offloads hands them over; its checksum goes unchecked when the device vouches
    // for it (one the kernel built and left partial, or checked already).
    void receive(ByteView packet, TransportChecksum checksum = TransportChecksum::verify);
    // Emits one pending packet through the device, serving sockets round-robin. False when
    // nothing is pending or the device refused the buffer.
    bool transmit();
    bool has_pending_output() const { return reset_count_ > 0 || ready_count_ > 0; }
    // The earliest time a timer falls due.
    std::optional<u64> next_timer() const;

    const StackCounters& counters() const { return counters_; }
    std::size_t socket_count() const;

private:
    friend struct test::StackPeer;
    struct Socket;
    struct SegmentPlan;
    struct Arrival;

    Socket* find(SocketHandle handle);
    const Socket* find(SocketHandle handle) const;
    void wake(u32 index);
    // Files the socket's earliest deadline; called after anything that may move its timers.
    void reschedule(u32 index);
    void queue_reset(const packet::BareTcpSegment& reset);
    void reset_and_close(Socket& s);
    void enter_closed(Socket& s);
    void enter_time_wait(Socket& s);
    u32 isn(const FourTuple& tuple) const;

    void on_listen(Socket& s, const Arrival& in);
    void on_segment(Socket& s, const Arrival& in);
    bool on_ack(Socket& s, const Arrival& in);
    void on_data(Socket& s, u32 seq, ByteView payload, bool fin);
    void keep_out_of_order(Socket& s, u32 seq, ByteView payload);
    bool fill_from_out_of_order(Socket& s);
    void update_persist(Socket& s);
    bool run_timers(Socket& s);
    void on_retransmission_timeout(Socket& s);

    std::optional<SegmentPlan> plan_segment(const Socket& s) const;
    std::optional<SegmentPlan> plan_sack_recovery(const Socket& s) const;
    bool take_sack_blocks(Socket& s, const Arrival& in);
    void enter_recovery(Socket& s, bool sack);
    std::size_t write_options(const Socket& s, bool syn, MutableByteView out) const;
    void write_segment(Socket& s, const SegmentPlan& plan, ByteView options, MutableByteView out);
    void commit_segment(Socket& s, const SegmentPlan& plan);
    u16 window_field(const Socket& s, bool syn) const;

    Device& device_;
    u16 mss_;
    u8 isn_key_[16];
    u64 now_ = 0;
    u16 next_ip_id_ = 0;
    StackCounters counters_;

    std::vector<Socket> sockets_;
    std::vector<u32> free_;
    std::unordered_map<FourTuple, u32, FourTupleHash> by_tuple_;
    // Each socket with a timer running, by its earliest deadline.
    TimerHeap timers_;

    // Sockets that may have output, served round-robin; each index is in at most once.
    std::vector<u32> ready_;
    std::size_t ready_head_ = 0;
    std::size_t ready_count_ = 0;

    // Resets for segments that met no socket, bounded; the oldest are kept when it overflows.
    static constexpr std::size_t max_pending_resets = 64;
    std::array<packet::BareTcpSegment, max_pending_resets> resets_{};
    std::size_t reset_head_ = 0;
    std::size_t reset_count_ = 0;
};

}  // namespace veskaloom::netstack
