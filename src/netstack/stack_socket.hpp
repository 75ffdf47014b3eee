#pragma once
// The state of one socket of the stack. Shared by the stack's source and its tests, which reach
// it through test::StackPeer; not part of the stack's interface.

#include <array>
#include <utility>

#include "netstack/sequence.hpp"
#include "netstack/sequence_ranges.hpp"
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
    // Out-of-order data already in rx behind its end.
    SequenceRanges<8> out_of_order;
    // Where the latest out-of-order segment began: its range leads the SACK option (RFC 2018 4).
    u32 latest_out_of_order = 0;

    // Options agreed on the handshake.
    bool sack_permitted = false;  // RFC 2018
    bool timestamps = false;      // RFC 7323
    u32 ts_recent = 0;
    u32 ts_offset = 0;
    u32 last_ack_sent = 0;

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
    // What the peer has selectively acknowledged above snd_una, and the end of what loss
    // recovery has retransmitted (RFC 6675 HighRxt).
    SequenceRanges<8> sacked;
    u32 high_rxt = 0;
    // Data up to cwnd_filled_until went out while the flight filled the congestion window; only
    // ACKs of such data grow the window (RFC 7661).
    bool cwnd_filled = false;
    u32 cwnd_filled_until = 0;

    // Sequence number of the first byte in tx.
    u32 data_front() const { return syn_acked ? snd_una : iss + 1; }
    u32 data_end() const { return data_front() + static_cast<u32>(tx.size()); }
    bool fin_acked() const { return fin_queued && seq_gt(snd_una, fin_seq); }
    u32 flight() const { return snd_nxt - snd_una; }
    // SACK blocks the next segment carries: as many out-of-order ranges as fit beside the
    // timestamps in 40 bytes of options.
    std::size_t sack_blocks() const {
        if (!sack_permitted) return 0;
        return std::min<std::size_t>(out_of_order.ranges().size(), timestamps ? 3 : 4);
    }
    // Payload bytes a segment can carry beside its options; mss already leaves out timestamps.
    u32 segment_room() const {
        const std::size_t blocks = sack_blocks();
        return mss - static_cast<u32>(blocks == 0 ? 0 : 4 + 8 * blocks);
    }
    // The first of its timers to fall due, 0 when none runs.
    u64 earliest_deadline() const {
        if (!in_use || state == TcpState::closed) return 0;
        u64 earliest = 0;
        for (u64 at : {rto_at, delayed_ack_at, persist_at, keepalive_at, time_wait_at})
            if (at != 0 && (earliest == 0 || at < earliest)) earliest = at;
        return earliest;
    }
};

}  // namespace veskaloom::netstack
