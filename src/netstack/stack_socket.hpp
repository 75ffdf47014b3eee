#pragma once
// The state of one socket of the stack. Shared by the stack's source and its tests, which reach
// it through testing::StackPeer; not part of the stack's interface.

#include <array>
#include <utility>

#include "netstack/sequence.hpp"
#include "netstack/stack.hpp"

namespace veskaloom::netstack {

inline constexpr u16 default_peer_mss = 536;  // RFC 9293 3.7.1

struct Stack::Socket {
    bool in_use = false;
    bool queued = false;  // in the ready ring
    bool bound = false;   // owns its entry in by_tuple_
    u32 generation = 0;
    TcpState state = TcpState::closed;
    FourTuple tuple;
    ByteRing rx;
    ByteRing tx;
    bool hold_syn_ack = false;
    u64 keepalive_interval = 0;
    u64 keepalive_timeout = 0;

    // Receive side.
    u32 irs = 0;
    u32 rcv_nxt = 0;
    u32 rcv_adv = 0;  // right edge of the window last announced
    u8 rcv_shift = 0;
    u32 segments_unacked = 0;
    // One duplicate ACK is owed per out-of-order segment, even when several arrive together,
    // since the peer's fast retransmit counts them.
    u32 duplicate_acks_due = 0;
    // Out-of-order data already in rx behind its end: [begin, end) sequence ranges, sorted.
    std::array<std::pair<u32, u32>, 4> out_of_order{};
    std::size_t out_of_order_count = 0;

    // Send side.
    u32 iss = 0;
    u32 snd_una = 0;
    u32 snd_nxt = 0;
    u32 snd_max = 0;  // highest sequence sent; snd_nxt falls back to snd_una on a time-out
    u32 snd_wl1 = 0;
    u32 snd_wl2 = 0;
    u32 snd_wnd = 0;
    u32 max_snd_wnd = 0;
    u8 snd_shift = 0;
    bool window_scaling = false;
    u16 mss = default_peer_mss;
    bool fin_queued = false;
    // A flag, not snd_una > iss: that comparison turns false once 2^31 bytes have gone out.
    bool syn_acked = false;
    u32 fin_seq = 0;

    // Output wanted.
    bool syn_ack_due = false;
    bool ack_due = false;
    bool retransmit_due = false;
    bool probe_due = false;

    // Timers, 0 when off.
    u64 rto_at = 0;
    u64 delayed_ack_at = 0;
    u64 persist_at = 0;
    u64 keepalive_at = 0;
    u64 time_wait_at = 0;
    u32 retransmissions = 0;
    u64 persist_interval = 0;
    u64 last_heard = 0;

    RttEstimator rtt;
    bool rtt_timing = false;
    u32 rtt_seq = 0;
    u64 rtt_sent_at = 0;

    Cubic cc;
    u32 dupacks = 0;
    u32 recover = 0;
    bool in_recovery = false;
    // Data up to cwnd_filled_until went out while the flight filled the congestion window; only
    // ACKs of such data grow the window (RFC 7661).
    bool cwnd_filled = false;
    u32 cwnd_filled_until = 0;

    // Sequence number of the first byte in tx.
    u32 data_front() const { return syn_acked ? snd_una : iss + 1; }
    u32 data_end() const { return data_front() + static_cast<u32>(tx.size()); }
    bool fin_acked() const { return fin_queued && seq_gt(snd_una, fin_seq); }
    u32 flight() const { return snd_nxt - snd_una; }
};

}  // namespace veskaloom::netstack
