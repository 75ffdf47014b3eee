#include "netstack/stack.hpp"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "base/log.hpp"
#include "base/log_targets.hpp"
#include "netstack/packet/checksum.hpp"
#include "netstack/sequence.hpp"
#include "netstack/stack_socket.hpp"

namespace veskaloom::netstack {
namespace {

constexpr std::string_view k_log_target = log::k_netstack_target;

constexpr std::size_t ipv4_header_size = 20;
constexpr std::size_t tcp_header_size = 20;
constexpr u8 max_window_shift = 14;  // RFC 7323 2.3
constexpr u64 delayed_ack_ms = 40;
constexpr u64 time_wait_ms = 60000;  // 2 MSL
constexpr u64 max_persist_ms = 60000;
constexpr u32 max_retransmissions = 15;
constexpr u32 max_syn_ack_retransmissions = 5;
// How far recover may lag behind snd_una, well within the 2^31 that sequence comparisons reach.
constexpr u32 max_recover_lag = u32{1} << 30;

constexpr u8 option_end = 0;
constexpr u8 option_nop = 1;
constexpr u8 option_mss = 2;
constexpr u8 option_window_scale = 3;
constexpr u8 option_sack_permitted = 4;  // RFC 2018
constexpr u8 option_sack = 5;
constexpr u8 option_timestamps = 8;  // RFC 7323
constexpr std::size_t max_options = 40;
constexpr std::size_t timestamps_space = 12;  // with two NOPs in front
// RFC 6675 DupThresh.
constexpr u32 duplicate_threshold = 3;

// The smallest shift that lets the whole receive buffer be announced in 16 bits.
u8 window_shift_for(std::size_t capacity) {
    u8 shift = 0;
    while (shift < max_window_shift && (capacity >> shift) > 0xFFFF) ++shift;
    return shift;
}

bool synchronized(TcpState state) {
    return state != TcpState::closed && state != TcpState::listen && state != TcpState::syn_received;
}

}  // namespace

std::string_view tcp_state_name(TcpState state) {
    switch (state) {
        case TcpState::closed: return "CLOSED";
        case TcpState::listen: return "LISTEN";
        case TcpState::syn_received: return "SYN-RECEIVED";
        case TcpState::established: return "ESTABLISHED";
        case TcpState::fin_wait_1: return "FIN-WAIT-1";
        case TcpState::fin_wait_2: return "FIN-WAIT-2";
        case TcpState::close_wait: return "CLOSE-WAIT";
        case TcpState::closing: return "CLOSING";
        case TcpState::last_ack: return "LAST-ACK";
        case TcpState::time_wait: return "TIME-WAIT";
    }
    return "?";
}

struct Stack::SegmentPlan {
    u32 seq = 0;
    u8 flags = 0;
    u32 length = 0;  // payload bytes
    bool syn_options = false;
    bool retransmission = false;
    bool resend_head = false;  // fast retransmit of the oldest unacknowledged segment
    bool fills_hole = false;   // a retransmission of SACK-based loss recovery
    bool probe = false;
};

struct Stack::Arrival {
    FourTuple tuple;
    u32 seq = 0;
    u32 ack = 0;
    u8 flags = 0;
    u16 window = 0;
    u16 mss = 0;            // 0: no MSS option
    int window_shift = -1;  // -1: no window scale option
    bool sack_permitted = false;
    bool has_timestamps = false;
    u32 ts_value = 0;
    u32 ts_echo = 0;
    std::array<SequenceRange, 4> sack{};
    std::size_t sack_count = 0;
    ByteView payload;
    bool has(u8 flag) const { return (flags & flag) != 0; }
    u32 length() const {
        return static_cast<u32>(payload.size()) + (has(packet::tcp_flag::syn) ? 1 : 0) +
               (has(packet::tcp_flag::fin) ? 1 : 0);
    }
};

Stack::Stack(Device& device, const StackConfig& config)
    : device_(device), mss_(static_cast<u16>(std::max<int>(config.mtu, 576) - 40)) {
    // RFC 6528: the secret of the ISN function comes from the owner's seed.
    u8 seed[8];
    store_be64(seed, config.seed);
    static constexpr char context[] = "veskaloom netstack isn";
    crypto_generichash(isn_key_, sizeof isn_key_, seed, sizeof seed, reinterpret_cast<const u8*>(context),
                       sizeof context - 1);
}

Stack::~Stack() { secure_wipe(isn_key_, sizeof isn_key_); }

u32 Stack::isn(const FourTuple& tuple) const {
    u8 input[12];
    tuple.local.address.to_bytes(input);
    store_be16(input + 4, tuple.local.port);
    tuple.remote.address.to_bytes(input + 6);
    store_be16(input + 10, tuple.remote.port);
    u8 hash[crypto_shorthash_BYTES];
    crypto_shorthash(hash, input, sizeof input, isn_key_);
    // M ticks every 4 microseconds.
    return load_be32(hash) + static_cast<u32>(now_ * 250);
}

// ---- Socket table ---------------------------------------------------------------------------

Stack::Socket* Stack::find(SocketHandle handle) {
    if (handle.index >= sockets_.size()) return nullptr;
    Socket& s = sockets_[handle.index];
    return s.in_use && s.generation == handle.generation ? &s : nullptr;
}

const Stack::Socket* Stack::find(SocketHandle handle) const { return const_cast<Stack*>(this)->find(handle); }

Result<SocketHandle> Stack::open(const SocketOptions& options) {
    if (options.receive_buffer.empty() || options.send_region.empty())
        return Error("socket buffers must not be empty", ErrorKind::invalid_input);
    u32 index;
    if (!free_.empty()) {
        index = free_.back();
        free_.pop_back();
    } else {
        index = static_cast<u32>(sockets_.size());
        sockets_.emplace_back();
        // Keep the ready ring able to hold every socket once, in its current order.
        if (ready_.size() < sockets_.size()) {
            std::vector<u32> ring(std::max<std::size_t>(16, 2 * sockets_.size()));
            for (std::size_t i = 0; i < ready_count_; ++i)
                ring[i] = ready_[(ready_head_ + i) % ready_.size()];
            ready_ = std::move(ring);
            ready_head_ = 0;
        }
    }
    Socket& s = sockets_[index];
    const u32 generation = s.generation + 1;
    // A removed socket may still sit in the ready ring; the new one takes over its place.
    const bool queued = s.queued;
    s = Socket{};
    s.in_use = true;
    s.queued = queued;
    s.generation = generation;
    s.rx = ByteRing(options.receive_buffer, ByteRing::Drain::keep_position);
    s.tx = ByteRing(options.send_region);
    s.hold_syn_ack = options.hold_syn_ack;
    s.keepalive_interval = options.keepalive_interval_ms;
    s.keepalive_timeout = options.keepalive_timeout_ms;
    return SocketHandle{index, generation};
}

Result<void> Stack::listen(SocketHandle handle, const FourTuple& tuple) {
    Socket* s = find(handle);
    if (s == nullptr) return Error("no such socket", ErrorKind::not_found);
    if (s->state != TcpState::closed || s->bound)
        return Error("socket is already in use", ErrorKind::invalid_input);
    if (tuple.local.port == 0 || tuple.remote.port == 0)
        return Error("cannot listen on port 0", ErrorKind::invalid_input);
    const auto it = by_tuple_.find(tuple);
    if (it != by_tuple_.end()) {
        Socket& old = sockets_[it->second];
        // A connection that has ended gives its 4-tuple to the new one.
        if (old.state != TcpState::closed && old.state != TcpState::time_wait)
            return Error("4-tuple is in use", ErrorKind::already_exists);
        old.bound = false;
        enter_closed(old);
        reschedule(it->second);
    }
    by_tuple_[tuple] = handle.index;
    s->bound = true;
    s->tuple = tuple;
    s->state = TcpState::listen;
    return {};
}

void Stack::remove(SocketHandle handle) {
    Socket* s = find(handle);
    if (s == nullptr) return;
    if (s->bound) by_tuple_.erase(s->tuple);
    s->bound = false;
    s->in_use = false;
    s->state = TcpState::closed;
    reschedule(handle.index);
    free_.push_back(handle.index);
}

void Stack::release_syn_ack(SocketHandle handle) {
    Socket* s = find(handle);
    if (s == nullptr || !s->hold_syn_ack) return;
    s->hold_syn_ack = false;
    if (s->state == TcpState::syn_received) wake(handle.index);
}

void Stack::close(SocketHandle handle) {
    Socket* s = find(handle);
    if (s == nullptr || s->fin_queued) return;
    switch (s->state) {
        case TcpState::listen:
            enter_closed(*s);
            reschedule(handle.index);
            return;
        // RFC 9293: the FIN waits until the connection is established, and a held SYN-ACK stays
        // held; the ACK of our SYN then moves on to FIN-WAIT-1.
        case TcpState::syn_received: break;
        case TcpState::established: s->state = TcpState::fin_wait_1; break;
        case TcpState::close_wait: s->state = TcpState::last_ack; break;
        default: return;
    }
    s->fin_queued = true;
    s->fin_seq = s->data_end();
    wake(handle.index);
}

void Stack::abort(SocketHandle handle) {
    Socket* s = find(handle);
    if (s == nullptr) return;
    if (s->state == TcpState::listen || s->state == TcpState::time_wait)
        enter_closed(*s);
    else if (s->state != TcpState::closed)
        reset_and_close(*s);
    reschedule(handle.index);
}

std::size_t Stack::socket_count() const { return sockets_.size() - free_.size(); }

// ---- Buffers --------------------------------------------------------------------------------

TcpState Stack::state(SocketHandle h) const {
    const Socket* s = find(h);
    return s ? s->state : TcpState::closed;
}
std::size_t Stack::receive_fill(SocketHandle h) const {
    const Socket* s = find(h);
    return s ? s->rx.size() : 0;
}
std::size_t Stack::receive_capacity(SocketHandle h) const {
    const Socket* s = find(h);
    return s ? s->rx.capacity() : 0;
}
std::size_t Stack::send_fill(SocketHandle h) const {
    const Socket* s = find(h);
    return s ? s->tx.size() : 0;
}
std::size_t Stack::send_capacity(SocketHandle h) const {
    const Socket* s = find(h);
    return s ? s->tx.capacity() : 0;
}
bool Stack::set_send_capacity(SocketHandle h, std::size_t capacity) {
    Socket* s = find(h);
    return s != nullptr && s->tx.set_capacity(capacity);
}
ByteView Stack::receive_front(SocketHandle h) const {
    const Socket* s = find(h);
    return s ? s->rx.front() : ByteView{};
}

void Stack::consume(SocketHandle handle, std::size_t count) {
    Socket* s = find(handle);
    if (s == nullptr || count == 0) return;
    const std::size_t announced = s->rcv_adv - s->rcv_nxt;
    s->rx.consume(count);
    if (!synchronized(s->state)) return;
    // Window update once the window grew by enough to be worth a segment (RFC 9293 3.8.6.2.2).
    const std::size_t free_space = s->rx.free_space();
    const std::size_t worth = std::min<std::size_t>(s->rx.capacity() / 2, 2u * s->mss);
    if (free_space >= announced + worth || (announced < s->mss && free_space >= s->mss)) {
        s->ack_due = true;
        wake(handle.index);
    }
}

std::size_t Stack::send(SocketHandle handle, ByteView data) {
    Socket* s = find(handle);
    if (s == nullptr || s->fin_queued ||
        (s->state != TcpState::established && s->state != TcpState::close_wait))
        return 0;
    const std::size_t taken = s->tx.write(data);
    if (taken > 0) {
        update_persist(*s);
        reschedule(handle.index);
        wake(handle.index);
    }
    return taken;
}

// ---- State changes --------------------------------------------------------------------------

void Stack::enter_closed(Socket& s) {
    s.state = TcpState::closed;
    s.rto_at = s.delayed_ack_at = s.persist_at = s.keepalive_at = s.time_wait_at = 0;
    s.syn_ack_due = s.ack_due = s.retransmit_due = s.probe_due = false;
    s.duplicate_acks_due = 0;
}

void Stack::enter_time_wait(Socket& s) {
    s.state = TcpState::time_wait;
    s.rto_at = s.persist_at = s.keepalive_at = 0;
    s.time_wait_at = now_ + time_wait_ms;
}

void Stack::reset_and_close(Socket& s) {
    const u32 seq = s.state == TcpState::syn_received && s.snd_max == s.iss ? 0 : s.snd_max;
    auto reset = packet::build_tcp_segment(s.tuple.local, s.tuple.remote, seq, s.rcv_nxt,
                                           packet::tcp_flag::rst | packet::tcp_flag::ack);
    queue_reset(reset);
    enter_closed(s);
}

void Stack::queue_reset(const packet::BareTcpSegment& reset) {
    if (reset_count_ == max_pending_resets) return;
    resets_[(reset_head_ + reset_count_) % max_pending_resets] = reset;
    ++reset_count_;
}

void Stack::wake(u32 index) {
    Socket& s = sockets_[index];
    if (s.queued) return;
    s.queued = true;
    ready_[(ready_head_ + ready_count_) % ready_.size()] = index;
    ++ready_count_;
}

// ---- Ingress --------------------------------------------------------------------------------

void Stack::receive(ByteView bytes, TransportChecksum checksum) {
    ++counters_.packets_in;
    const auto view = packet::parse_ipv4_packet(bytes);
    if (!view || !view->is_tcp() || view->more_fragments ||
        packet::ipv4_header_checksum(bytes.first(view->header_length)) != 0) {
        ++counters_.packets_dropped;
        return;
    }
    const ByteView segment = bytes.subspan(view->header_length, view->total_length - view->header_length);
    if (checksum == TransportChecksum::verify &&
        packet::transport_checksum(view->source, view->destination, packet::protocol_tcp, segment) != 0) {
        ++counters_.packets_dropped;
        return;
    }

    Arrival in;
    in.tuple = {view->source_endpoint(), view->destination_endpoint()};
    in.seq = load_be32(&segment[4]);
    in.ack = load_be32(&segment[8]);
    in.flags = view->tcp_flags;
    in.window = load_be16(&segment[14]);
    in.payload = packet::tcp_payload(bytes, *view);
    const std::size_t options_end = static_cast<std::size_t>(segment[12] >> 4) * 4;
    const bool syn = in.has(packet::tcp_flag::syn);
    for (std::size_t at = tcp_header_size; at < options_end;) {
        const u8 kind = segment[at];
        if (kind == option_end) break;
        if (kind == option_nop) {
            ++at;
            continue;
        }
        if (at + 1 >= options_end || segment[at + 1] < 2 || at + segment[at + 1] > options_end) break;
        const u8 length = segment[at + 1];
        const u8* value = segment.data() + at + 2;  // the option may end the segment
        if (syn && kind == option_mss && length == 4) in.mss = load_be16(value);
        if (syn && kind == option_window_scale && length == 3)
            in.window_shift = std::min(value[0], max_window_shift);
        if (syn && kind == option_sack_permitted && length == 2) in.sack_permitted = true;
        if (kind == option_timestamps && length == 10) {
            in.has_timestamps = true;
            in.ts_value = load_be32(value);
            in.ts_echo = load_be32(value + 4);
        }
        if (!syn && kind == option_sack && length >= 10 && (length - 2) % 8 == 0) {
            in.sack_count = std::min<std::size_t>((length - 2u) / 8, in.sack.size());
            for (std::size_t i = 0; i < in.sack_count; ++i)
                in.sack[i] = {load_be32(value + 8 * i), load_be32(value + 8 * i + 4)};
        }
        at += length;
    }

    const auto it = by_tuple_.find(in.tuple);
    Socket* s = it == by_tuple_.end() ? nullptr : &sockets_[it->second];
    if (s == nullptr || s->state == TcpState::closed) {
        // RFC 9293 3.10.7.1: a segment for no connection gets a reset, unless it is one.
        if (const auto reset = packet::build_tcp_reset(bytes, *view)) queue_reset(*reset);
        return;
    }
    if (s->state == TcpState::listen)
        on_listen(*s, in);
    else
        on_segment(*s, in);
    reschedule(it->second);
    wake(it->second);
}

void Stack::on_listen(Socket& s, const Arrival& in) {
    using namespace packet::tcp_flag;
    if (in.has(rst)) return;
    if (in.has(ack)) {
        queue_reset(packet::build_tcp_segment(s.tuple.local, s.tuple.remote, in.ack, 0, rst));
        return;
    }
    if (!in.has(syn)) return;
    s.irs = in.seq;
    s.rcv_nxt = in.seq + 1;
    s.iss = isn(s.tuple);
    s.snd_una = s.snd_nxt = s.snd_max = s.recover = s.iss;
    s.sack_permitted = in.sack_permitted;
    s.timestamps = in.has_timestamps;
    s.ts_recent = in.ts_value;
    // RFC 7323 5.4: a clock offset of its own per connection; the ISN is one already.
    s.ts_offset = s.iss;
    s.last_ack_sent = s.rcv_nxt;
    // RFC 6691: the MSS counts no options, so the timestamps every segment carries come off it.
    s.mss = std::min<u16>(in.mss == 0 ? default_peer_mss : std::max<u16>(in.mss, 64), mss_);
    if (s.timestamps) s.mss = static_cast<u16>(s.mss - timestamps_space);
    s.cc = Cubic(s.mss);
    s.window_scaling = in.window_shift >= 0;
    s.snd_shift = s.window_scaling ? static_cast<u8>(in.window_shift) : 0;
    s.rcv_shift = s.window_scaling ? window_shift_for(s.rx.capacity()) : 0;
    s.snd_wnd = in.window;  // never scaled in a SYN (RFC 7323 2.2)
    s.max_snd_wnd = s.snd_wnd;
    s.snd_wl1 = in.seq;
    s.last_heard = now_;
    s.state = TcpState::syn_received;
    s.syn_ack_due = true;
}

void Stack::on_segment(Socket& s, const Arrival& in) {
    using namespace packet::tcp_flag;
    // A repeated SYN while our SYN-ACK is unanswered (or held) asks for it again.
    if (s.state == TcpState::syn_received && in.has(syn) && !in.has(ack) && in.seq == s.irs) {
        if (s.snd_max != s.iss) s.syn_ack_due = true;
        return;
    }

    // RFC 7323 5.3 R1: a segment older than the last one taken in is a stray of an earlier
    // incarnation or a wrapped sequence space (PAWS).
    if (s.timestamps && in.has_timestamps && !in.has(rst) && seq_lt(in.ts_value, s.ts_recent)) {
        s.ack_due = true;
        return;
    }

    // RFC 9293 3.10.7.4, first: is the segment acceptable?
    const u32 window = static_cast<u32>(s.rx.free_space());
    const u32 length = in.length();
    const auto in_window = [&](u32 seq) { return seq_ge(seq, s.rcv_nxt) && seq_lt(seq, s.rcv_nxt + window); };
    bool acceptable;
    if (length == 0)
        acceptable = window == 0 ? in.seq == s.rcv_nxt : in_window(in.seq);
    else
        acceptable = window > 0 && (in_window(in.seq) || in_window(in.seq + length - 1));
    // With the window closed, the ACK and RST fields of an in-order segment still count.
    const bool zero_window_only = !acceptable && window == 0 && in.seq == s.rcv_nxt;
    if (!acceptable && !zero_window_only) {
        if (!in.has(rst)) s.ack_due = true;
        return;
    }
    // RFC 7323 4.3: echo the timestamp of the segment the next ACK acknowledges.
    if (s.timestamps && in.has_timestamps && seq_le(in.seq, s.last_ack_sent) &&
        seq_ge(in.ts_value, s.ts_recent))
        s.ts_recent = in.ts_value;
    // Only a segment inside the window shows that the peer is alive; a blind one proves nothing.
    s.last_heard = now_;
    if (s.keepalive_at != 0) s.keepalive_at = now_ + s.keepalive_interval;

    // Second: RST (RFC 5961 3.2). Only an exact match resets; the rest of the window gets a
    // challenge ACK.
    if (in.has(rst)) {
        if (in.seq == s.rcv_nxt)
            enter_closed(s);
        else
            s.ack_due = true;
        return;
    }

    // Fourth: a SYN in a synchronized connection gets a challenge ACK (RFC 5961 4.2).
    if (in.has(syn)) {
        s.ack_due = true;
        return;
    }

    // Fifth: the ACK field.
    if (!in.has(ack)) return;
    if (!on_ack(s, in)) return;

    // Sixth and seventh: data and FIN.
    if (zero_window_only) {
        if (length > 0) s.ack_due = true;
        return;
    }
    u32 seq = in.seq;
    ByteView payload = in.payload;
    bool has_fin = in.has(fin);
    if (seq_lt(seq, s.rcv_nxt)) {
        // Partly a duplicate: the peer missed an ACK, so send one now.
        s.ack_due = true;
        const u32 skip = std::min<u32>(s.rcv_nxt - seq, static_cast<u32>(payload.size()));
        payload = payload.subspan(skip);
        seq += skip;
    }
    if (payload.size() > window) {
        payload = payload.first(window);
        has_fin = false;
    }
    on_data(s, seq, payload, has_fin);
}

// Returns false when the segment is to be dropped.
bool Stack::on_ack(Socket& s, const Arrival& in) {
    using namespace packet::tcp_flag;
    if (s.state == TcpState::syn_received) {
        if (!(seq_gt(in.ack, s.snd_una) && seq_le(in.ack, s.snd_max))) {
            queue_reset(packet::build_tcp_segment(s.tuple.local, s.tuple.remote, in.ack, 0, rst));
            return false;
        }
        s.state = s.fin_queued ? TcpState::fin_wait_1 : TcpState::established;
        s.snd_wnd = u32{in.window} << s.snd_shift;
        s.max_snd_wnd = std::max(s.max_snd_wnd, s.snd_wnd);
        s.snd_wl1 = in.seq;
        s.snd_wl2 = in.ack;
        if (s.keepalive_interval > 0) s.keepalive_at = now_ + s.keepalive_interval;
    }

    // RFC 5961 5.2: an ACK for data never sent, or too far behind, gets an ACK and is dropped.
    if (seq_gt(in.ack, s.snd_max) || seq_lt(in.ack, s.snd_una - s.max_snd_wnd)) {
        s.ack_due = true;
        return false;
    }

    const u32 scaled_window = u32{in.window} << s.snd_shift;
    const bool window_changed = scaled_window != s.snd_wnd;
    const bool new_sack = take_sack_blocks(s, in);
    if (seq_gt(in.ack, s.snd_una)) {
        u32 acked = in.ack - s.snd_una;
        const bool syn_in_ack = !s.syn_acked;
        const bool fin_in_ack = s.fin_queued && seq_gt(in.ack, s.fin_seq);
        const u32 data_acked = acked - (syn_in_ack ? 1 : 0) - (fin_in_ack ? 1 : 0);
        const bool cwnd_limited = s.cwnd_filled && seq_lt(s.snd_una, s.cwnd_filled_until);
        s.tx.consume(data_acked);
        s.snd_una = in.ack;
        s.sacked.trim_front(s.snd_una);
        s.syn_acked = true;
        if (seq_ge(s.snd_una, s.cwnd_filled_until)) s.cwnd_filled = false;
        if (seq_lt(s.snd_nxt, s.snd_una)) s.snd_nxt = s.snd_una;
        s.retransmissions = 0;

        if (s.timestamps && in.has_timestamps) {
            // RFC 7323 4.1: every ACK of new data times the segment whose timestamp it echoes,
            // retransmitted or not.
            const u32 echoed = static_cast<u32>(now_) + s.ts_offset - in.ts_echo;
            if (static_cast<std::int32_t>(echoed) >= 0) s.rtt.sample(echoed);
            s.rtt_timing = false;
        } else if (s.rtt_timing && seq_ge(in.ack, s.rtt_seq)) {
            s.rtt.sample(now_ - s.rtt_sent_at);
            s.rtt_timing = false;
        }
        if (s.in_recovery) {
            if (seq_ge(in.ack, s.recover)) {
                s.in_recovery = false;
                s.cc.exit_recovery(s.flight());
            } else if (!s.sack_permitted) {
                // RFC 6582 partial ACK: the next hole goes out at once.
                s.cc.on_partial_ack(data_acked);
                s.retransmit_due = true;
            }
        } else {
            // RFC 6582 compares ACKs with recover modulo 2^32: lagging no more than 2^30, it never
            // seems to lie ahead of them.
            if (seq_lt(s.recover, s.snd_una - max_recover_lag)) s.recover = s.snd_una - max_recover_lag;
            if (!syn_in_ack && cwnd_limited)
                s.cc.on_ack(data_acked, now_, s.rtt.srtt_ms());
            else if (!syn_in_ack)
                s.cc.on_app_limited_ack(now_);
        }
        s.dupacks = 0;
        s.rto_at = s.snd_una == s.snd_max ? 0 : now_ + s.rtt.rto_ms();
    } else if (in.ack == s.snd_una && in.payload.empty() && !in.has(fin) && !window_changed &&
               s.snd_max != s.snd_una && (!s.sack_permitted || in.sack_count == 0 || new_sack)) {
        // A duplicate ACK (RFC 5681 2); with SACK blocks, only one that reports new data counts
        // (RFC 6675 2).
        ++s.dupacks;
        if (s.in_recovery && !s.sack_permitted) {
            s.cc.on_recovery_dupack();
        } else if (!s.in_recovery && s.dupacks == duplicate_threshold && seq_gt(in.ack, s.recover)) {
            enter_recovery(s, s.sack_permitted);
        }
    }
    // RFC 6675 5 (4): with SACK, enough data reported above the oldest byte marks it lost
    // before three duplicate ACKs have come.
    if (s.sack_permitted && !s.in_recovery && s.snd_una != s.snd_max && seq_gt(s.snd_una, s.recover) &&
        seq_gt(s.sacked.lost_boundary(s.snd_una, s.mss, duplicate_threshold), s.snd_una))
        enter_recovery(s, true);

    // Window update (RFC 9293 3.10.7.4, fifth).
    if (seq_lt(s.snd_wl1, in.seq) || (s.snd_wl1 == in.seq && seq_le(s.snd_wl2, in.ack))) {
        s.snd_wnd = scaled_window;
        s.max_snd_wnd = std::max(s.max_snd_wnd, s.snd_wnd);
        s.snd_wl1 = in.seq;
        s.snd_wl2 = in.ack;
    }
    update_persist(s);

    if (s.fin_acked()) {
        switch (s.state) {
            case TcpState::fin_wait_1: s.state = TcpState::fin_wait_2; break;
            case TcpState::closing: enter_time_wait(s); break;
            case TcpState::last_ack: enter_closed(s); return false;
            default: break;
        }
    }
    return true;
}

void Stack::on_data(Socket& s, u32 seq, ByteView payload, bool fin) {
    const bool takes_data = s.state == TcpState::established || s.state == TcpState::fin_wait_1 ||
                            s.state == TcpState::fin_wait_2;
    if (!payload.empty()) {
        if (!takes_data) {
            s.ack_due = true;
            return;
        }
        if (seq != s.rcv_nxt) {
            // A hole before it: keep it in place and send a duplicate ACK (RFC 5681 4.2).
            keep_out_of_order(s, seq, payload);
            s.duplicate_acks_due = std::min<u32>(s.duplicate_acks_due + 1, 8);
            return;
        }
        s.rcv_nxt += static_cast<u32>(s.rx.write(payload));
        // RFC 5681 4.2: a segment that fills all or part of a gap is acknowledged at once.
        const bool gap = !s.out_of_order.empty();
        if (fill_from_out_of_order(s)) s.duplicate_acks_due = 0;
        // And at least every second full-sized segment, else after a delay; one that a device
        // with receive offloads joined counts as the segments it stands for.
        s.segments_unacked += std::max<u32>(1, static_cast<u32>(payload.size() / mss_));
        if (gap || s.segments_unacked >= 2)
            s.ack_due = true;
        else if (s.delayed_ack_at == 0)
            s.delayed_ack_at = now_ + delayed_ack_ms;
    }
    if (!fin || seq + payload.size() != s.rcv_nxt) return;
    if (s.state == TcpState::time_wait) {
        s.ack_due = true;
        s.time_wait_at = now_ + time_wait_ms;
        return;
    }
    if (!takes_data) {
        s.ack_due = s.ack_due || s.state != TcpState::closed;
        return;
    }
    s.rcv_nxt += 1;
    // Nothing follows a FIN: data a broken peer sent beyond it will never be read.
    s.out_of_order.clear();
    s.ack_due = true;
    switch (s.state) {
        case TcpState::established: s.state = TcpState::close_wait; break;
        case TcpState::fin_wait_1:
            if (s.fin_acked())
                enter_time_wait(s);
            else
                s.state = TcpState::closing;
            break;
        case TcpState::fin_wait_2: enter_time_wait(s); break;
        default: break;
    }
}

void Stack::keep_out_of_order(Socket& s, u32 seq, ByteView payload) {
    const std::size_t offset = seq - s.rcv_nxt;
    if (offset >= s.rx.free_space()) return;
    payload = payload.first(std::min(payload.size(), s.rx.free_space() - offset));
    s.rx.write_ahead(offset, payload);
    s.out_of_order.add(seq, seq + static_cast<u32>(payload.size()));
    s.latest_out_of_order = seq;
}

// Records the SACK blocks of an ACK that lie above snd_una and within what was sent; true when
// they report data not SACKed before.
bool Stack::take_sack_blocks(Socket& s, const Arrival& in) {
    if (!s.sack_permitted || in.sack_count == 0) return false;
    const u32 from = seq_gt(in.ack, s.snd_una) ? in.ack : s.snd_una;
    const u32 before = s.sacked.covered(from, s.snd_max);
    for (std::size_t i = 0; i < in.sack_count; ++i) {
        SequenceRange block = in.sack[i];
        if (seq_lt(block.begin, from)) block.begin = from;
        if (seq_gt(block.end, s.snd_max)) block.end = s.snd_max;
        s.sacked.add(block.begin, block.end);
    }
    s.sacked.trim_front(from);
    return s.sacked.covered(from, s.snd_max) != before;
}

// Fast retransmit and recovery begin (RFC 5681 3.2, RFC 6582 3.2, RFC 6675 5): the oldest
// segment goes out at once; with SACK, the pipe estimate then decides what follows.
void Stack::enter_recovery(Socket& s, bool sack) {
    s.in_recovery = true;
    s.recover = s.snd_max;
    s.high_rxt = s.snd_una;
    if (sack)
        s.cc.enter_sack_recovery(now_);
    else
        s.cc.enter_recovery(now_);
    s.retransmit_due = true;
    s.rtt_timing = false;
}

// Takes in the out-of-order ranges that the in-order data has reached; true when any was.
bool Stack::fill_from_out_of_order(Socket& s) {
    bool filled = false;
    while (!s.out_of_order.empty() && seq_le(s.out_of_order.front().begin, s.rcv_nxt)) {
        const u32 end = s.out_of_order.front().end;
        if (seq_gt(end, s.rcv_nxt)) {
            s.rx.commit(end - s.rcv_nxt);
            s.rcv_nxt = end;
        }
        s.out_of_order.trim_front(s.rcv_nxt);
        filled = true;
    }
    return filled;
}

// ---- Timers ---------------------------------------------------------------------------------

// Zero-window probing (RFC 9293 3.8.6.1) runs while data waits, nothing is in flight, and
// the peer's window is shut.
void Stack::update_persist(Socket& s) {
    const bool waiting = synchronized(s.state) && s.snd_wnd == 0 && s.flight() == 0 &&
                         (s.data_end() != s.snd_nxt || (s.fin_queued && s.snd_nxt == s.fin_seq));
    if (!waiting) {
        s.persist_at = 0;
        s.persist_interval = 0;
    } else if (s.persist_at == 0) {
        s.persist_interval = std::max(s.rtt.rto_ms(), RttEstimator::min_rto_ms);
        s.persist_at = now_ + s.persist_interval;
    }
}

void Stack::set_time(u64 now_ms) {
    now_ = std::max(now_, now_ms);
    // Every timer that fires moves on or stops, so each socket leaves the top in turn.
    while (!timers_.empty() && timers_.earliest_deadline() <= now_) {
        const u32 index = timers_.earliest_id();
        if (run_timers(sockets_[index])) wake(index);
        reschedule(index);
    }
}

void Stack::reschedule(u32 index) { timers_.schedule(index, sockets_[index].earliest_deadline()); }

// Returns whether any timer fell due.
bool Stack::run_timers(Socket& s) {
    const auto due = [&](u64 at) { return at != 0 && at <= now_; };
    if (!due(s.time_wait_at) && !due(s.delayed_ack_at) && !due(s.rto_at) && !due(s.persist_at) &&
        !due(s.keepalive_at))
        return false;
    if (due(s.time_wait_at)) {
        enter_closed(s);
        return true;
    }
    if (due(s.delayed_ack_at)) {
        s.delayed_ack_at = 0;
        s.ack_due = true;
    }
    if (due(s.rto_at)) on_retransmission_timeout(s);
    if (s.state == TcpState::closed) return true;
    if (due(s.persist_at)) {
        s.probe_due = true;
        s.persist_interval = std::min(s.persist_interval * 2, max_persist_ms);
        s.persist_at = now_ + s.persist_interval;
    }
    if (due(s.keepalive_at)) {
        if (now_ - s.last_heard >= s.keepalive_timeout) {
            VK_DEBUG(k_log_target, "connection timed out", {"port", s.tuple.local.port});
            reset_and_close(s);
            return true;
        }
        s.probe_due = true;
        s.keepalive_at = now_ + s.keepalive_interval;
    }
    return true;
}

void Stack::on_retransmission_timeout(Socket& s) {
    s.rto_at = 0;
    ++s.retransmissions;
    const u32 limit = s.state == TcpState::syn_received ? max_syn_ack_retransmissions : max_retransmissions;
    if (s.retransmissions > limit) {
        VK_DEBUG(k_log_target, "connection gave up retransmitting", {"port", s.tuple.local.port});
        reset_and_close(s);
        return;
    }
    s.rtt.back_off();
    s.rtt_timing = false;
    if (s.state == TcpState::syn_received) {
        s.syn_ack_due = true;
        return;
    }
    // RFC 5681 3.1 and RFC 6582 4: go back to the oldest unacknowledged byte.
    s.cc.on_timeout(now_);
    s.retransmit_due = false;
    s.in_recovery = false;
    s.recover = s.snd_max;
    s.dupacks = 0;
    s.snd_nxt = s.snd_una;
    // The peer may drop what it SACKed (RFC 2018 8): after a time-out, everything goes again.
    s.sacked.clear();
    // With the peer's window shut there is nothing to retransmit: probe it instead.
    update_persist(s);
}

std::optional<u64> Stack::next_timer() const {
    if (timers_.empty()) return std::nullopt;
    return timers_.earliest_deadline();
}

// ---- Egress ---------------------------------------------------------------------------------

u16 Stack::window_field(const Socket& s, bool syn) const {
    const std::size_t free_space = s.rx.free_space();
    if (syn) return static_cast<u16>(std::min<std::size_t>(free_space, 0xFFFF));
    return static_cast<u16>(std::min<std::size_t>(free_space >> s.rcv_shift, 0xFFFF));
}

std::optional<Stack::SegmentPlan> Stack::plan_segment(const Socket& s) const {
    using namespace packet::tcp_flag;
    if (!s.in_use || s.state == TcpState::closed || s.state == TcpState::listen) return std::nullopt;
    if (s.state == TcpState::syn_received) {
        if (s.syn_ack_due && !s.hold_syn_ack)
            return SegmentPlan{
                .seq = s.iss, .flags = syn | ack, .syn_options = true, .retransmission = s.snd_max != s.iss};
        if (s.ack_due && s.snd_max != s.iss) return SegmentPlan{.seq = s.snd_max, .flags = ack};
        return std::nullopt;
    }

    const u32 data_end = s.data_end();
    const auto fin_after = [&](u32 seq, u32 length) {
        return s.fin_queued && seq + length == s.fin_seq ? fin : 0;
    };
    const u32 room = s.segment_room();
    if (s.retransmit_due && seq_lt(s.snd_una, s.snd_max)) {
        const u32 length = std::min<u32>(room, seq_lt(s.snd_una, data_end) ? data_end - s.snd_una : 0);
        return SegmentPlan{.seq = s.snd_una,
                           .flags = static_cast<u8>(ack | fin_after(s.snd_una, length)),
                           .length = length,
                           .retransmission = true,
                           .resend_head = true};
    }

    if (s.in_recovery && s.sack_permitted) {
        if (auto plan = plan_sack_recovery(s)) return plan;
    } else if (seq_le(s.snd_nxt, data_end) && s.state != TcpState::time_wait) {
        const u32 unsent = data_end - s.snd_nxt;
        const u32 window = std::min(s.snd_wnd, s.cc.cwnd_bytes());
        const u32 usable = window > s.flight() ? window - s.flight() : 0;
        const u32 length = std::min({unsent, room, usable});
        // Sender silly-window avoidance (RFC 9293 3.8.6.2.1), without Nagle: games want
        // small messages out at once.
        const bool worth = length > 0 && (length == room || length == unsent || 2 * length >= s.max_snd_wnd ||
                                          s.flight() == 0);
        const bool retransmission = seq_lt(s.snd_nxt, s.snd_max);
        if (worth) {
            const u8 flags =
                static_cast<u8>(ack | (length == unsent ? psh : 0) | fin_after(s.snd_nxt, length));
            return SegmentPlan{
                .seq = s.snd_nxt, .flags = flags, .length = length, .retransmission = retransmission};
        }
        if (unsent == 0 && s.fin_queued && s.snd_nxt == s.fin_seq)
            return SegmentPlan{
                .seq = s.snd_nxt, .flags = static_cast<u8>(ack | fin), .retransmission = retransmission};
    }
    // A bare ACK carries the highest sequence sent: after a time-out snd_nxt lies behind
    // what the peer already holds, and a peer drops segments that start before its window.
    if (s.ack_due || s.duplicate_acks_due > 0) return SegmentPlan{.seq = s.snd_max, .flags = ack};
    if (s.probe_due) return SegmentPlan{.seq = s.snd_una - 1, .flags = ack, .probe = true};
    return std::nullopt;
}

// RFC 6675 NextSeg, sent while cwnd - pipe leaves room for a full segment: first the lost data
// not yet retransmitted, then new data. The oldest segment went out on entry.
std::optional<Stack::SegmentPlan> Stack::plan_sack_recovery(const Socket& s) const {
    using namespace packet::tcp_flag;
    const u32 lost_end = s.sacked.lost_boundary(s.snd_una, s.mss, duplicate_threshold);
    // SetPipe: what is neither SACKed nor lost is in flight, and so is a retransmission.
    u32 pipe = s.snd_max - lost_end - s.sacked.covered(lost_end, s.snd_max);
    if (seq_gt(s.high_rxt, s.snd_una))
        pipe += s.high_rxt - s.snd_una - s.sacked.covered(s.snd_una, s.high_rxt);
    const u32 room = s.segment_room();
    if (u64{pipe} + room > s.cc.cwnd_bytes()) return std::nullopt;

    const u32 data_end = s.data_end();
    u32 seq = seq_gt(s.high_rxt, s.snd_una) ? s.high_rxt : s.snd_una;
    u32 hole_end = s.snd_max;
    for (const SequenceRange& range : s.sacked.ranges()) {
        if (seq_le(range.end, seq)) continue;
        if (seq_le(range.begin, seq)) {
            seq = range.end;
            continue;
        }
        hole_end = range.begin;
        break;
    }
    if (seq_lt(seq, lost_end)) {
        const u32 data_hole_end = seq_lt(hole_end, data_end) ? hole_end : data_end;
        const u32 length = seq_lt(seq, data_hole_end) ? std::min(room, data_hole_end - seq) : 0;
        const bool with_fin = s.fin_queued && seq + length == s.fin_seq && seq_gt(hole_end, s.fin_seq);
        if (length > 0 || with_fin)
            return SegmentPlan{.seq = seq,
                               .flags = static_cast<u8>(ack | (with_fin ? fin : 0)),
                               .length = length,
                               .retransmission = true,
                               .fills_hole = true};
    }

    if (s.snd_nxt != s.snd_max || s.state == TcpState::time_wait) return std::nullopt;
    const u32 unsent = seq_lt(s.snd_nxt, data_end) ? data_end - s.snd_nxt : 0;
    const u32 usable = s.snd_wnd > s.flight() ? s.snd_wnd - s.flight() : 0;
    const u32 length = std::min({unsent, room, usable});
    const bool with_fin = s.fin_queued && s.snd_nxt + length == s.fin_seq;
    if (length == 0 && !(with_fin && unsent == 0)) return std::nullopt;
    return SegmentPlan{.seq = s.snd_nxt,
                       .flags = static_cast<u8>(ack | (length == unsent ? psh : 0) | (with_fin ? fin : 0)),
                       .length = length};
}

// Writes the options of a segment and gives their length, a multiple of four: on a SYN-ACK the
// MSS and what the peer offered of window scaling, SACK and timestamps; on any other segment the
// timestamps and the SACK blocks once agreed.
std::size_t Stack::write_options(const Socket& s, bool syn, MutableByteView out) const {
    std::size_t at = 0;
    const auto put = [&](std::initializer_list<u8> bytes) {
        for (u8 b : bytes) out[at++] = b;
    };
    if (syn) {
        put({option_mss, 4});
        store_be16(&out[at], mss_);
        at += 2;
        if (s.window_scaling) put({option_nop, option_window_scale, 3, s.rcv_shift});
        if (s.sack_permitted) put({option_nop, option_nop, option_sack_permitted, 2});
    }
    if (s.timestamps) {
        put({option_nop, option_nop, option_timestamps, 10});
        store_be32(&out[at], static_cast<u32>(now_) + s.ts_offset);
        store_be32(&out[at + 4], s.ts_recent);
        at += 8;
    }
    const std::size_t blocks = syn ? 0 : s.sack_blocks();
    if (blocks == 0) return at;
    put({option_nop, option_nop, option_sack, static_cast<u8>(2 + 8 * blocks)});
    // The range of the latest arrival first, then the others from the lowest (RFC 2018 4).
    const auto ranges = s.out_of_order.ranges();
    const auto latest = std::find_if(ranges.begin(), ranges.end(), [&](const SequenceRange& range) {
        return seq_le(range.begin, s.latest_out_of_order) && seq_lt(s.latest_out_of_order, range.end);
    });
    const auto put_range = [&](const SequenceRange& range) {
        store_be32(&out[at], range.begin);
        store_be32(&out[at + 4], range.end);
        at += 8;
    };
    std::size_t written = 0;
    if (latest != ranges.end()) {
        put_range(*latest);
        ++written;
    }
    for (auto it = ranges.begin(); it != ranges.end() && written < blocks; ++it) {
        if (it == latest) continue;
        put_range(*it);
        ++written;
    }
    return at;
}

void Stack::write_segment(Socket& s, const SegmentPlan& plan, ByteView options_bytes, MutableByteView out) {
    using namespace packet;
    const std::size_t options = options_bytes.size();
    const MutableByteView tcp = out.subspan(ipv4_header_size);
    std::memset(tcp.data(), 0, tcp_header_size);
    store_be16(&tcp[0], s.tuple.local.port);
    store_be16(&tcp[2], s.tuple.remote.port);
    store_be32(&tcp[4], plan.seq);
    store_be32(&tcp[8], s.rcv_nxt);
    tcp[12] = static_cast<u8>(((tcp_header_size + options) / 4) << 4);
    tcp[13] = plan.flags;
    store_be16(&tcp[14], window_field(s, plan.syn_options));
    std::copy(options_bytes.begin(), options_bytes.end(), tcp.begin() + tcp_header_size);
    if (plan.length > 0)
        s.tx.copy_out(plan.seq - s.data_front(), tcp.subspan(tcp_header_size + options, plan.length));
    write_ipv4_header(out, protocol_tcp, static_cast<u16>(out.size()), next_ip_id_++, s.tuple.local.address,
                      s.tuple.remote.address);
    store_be16(&tcp[16],
               transport_checksum(s.tuple.local.address, s.tuple.remote.address, protocol_tcp, tcp));
}

void Stack::commit_segment(Socket& s, const SegmentPlan& plan) {
    using namespace packet::tcp_flag;
    ++counters_.packets_out;
    if (plan.retransmission) ++counters_.retransmissions;
    // Every segment carries the current ACK and window.
    s.ack_due = false;
    s.delayed_ack_at = 0;
    s.segments_unacked = 0;
    s.last_ack_sent = s.rcv_nxt;
    s.rcv_adv = s.rcv_nxt + (u32{window_field(s, plan.syn_options)} << (plan.syn_options ? 0 : s.rcv_shift));
    if (plan.probe) {
        s.probe_due = false;
        return;
    }
    const u32 length = plan.length + ((plan.flags & syn) ? 1 : 0) + ((plan.flags & fin) ? 1 : 0);
    if (plan.flags & syn) s.syn_ack_due = false;
    if (length == 0) {
        if (s.duplicate_acks_due > 0) --s.duplicate_acks_due;
        return;
    }
    const u32 end = plan.seq + length;
    if (plan.resend_head) s.retransmit_due = false;
    if (plan.resend_head || plan.fills_hole) {
        if (seq_gt(end, s.high_rxt)) s.high_rxt = end;
    } else {
        s.snd_nxt = end;
    }
    if (s.flight() + s.mss > s.cc.cwnd_bytes()) {
        s.cwnd_filled = true;
        s.cwnd_filled_until = s.snd_nxt;
    }
    if (seq_gt(end, s.snd_max)) {
        if (!s.rtt_timing && !plan.retransmission) {
            s.rtt_timing = true;
            s.rtt_seq = end;
            s.rtt_sent_at = now_;
        }
        s.snd_max = end;
    }
    if (plan.retransmission) s.rtt_timing = false;
    if (s.rto_at == 0) s.rto_at = now_ + s.rtt.rto_ms();
    s.persist_at = 0;
}

bool Stack::transmit() {
    if (reset_count_ > 0) {
        const MutableByteView out = device_.transmit(packet::bare_tcp_segment_size);
        if (out.empty()) return false;
        const auto& reset = resets_[reset_head_];
        std::copy(reset.begin(), reset.end(), out.begin());
        reset_head_ = (reset_head_ + 1) % max_pending_resets;
        --reset_count_;
        ++counters_.packets_out;
        ++counters_.resets_out;
        return true;
    }
    while (ready_count_ > 0) {
        const u32 index = ready_[ready_head_];
        Socket& s = sockets_[index];
        const auto plan = plan_segment(s);
        if (!plan) {
            s.queued = false;
            ready_head_ = (ready_head_ + 1) % ready_.size();
            --ready_count_;
            continue;
        }
        std::array<u8, max_options> options;
        const std::size_t options_length = write_options(s, plan->syn_options, options);
        const MutableByteView out =
            device_.transmit(ipv4_header_size + tcp_header_size + options_length + plan->length);
        if (out.empty()) return false;
        write_segment(s, *plan, ByteView(options).first(options_length), out);
        commit_segment(s, *plan);
        reschedule(index);
        // Round-robin: the socket goes to the back of the ring if it has more to say.
        ready_head_ = (ready_head_ + 1) % ready_.size();
        --ready_count_;
        s.queued = false;
        if (plan_segment(s)) wake(index);
        return true;
    }
    return false;
}

}  // namespace veskaloom::netstack
