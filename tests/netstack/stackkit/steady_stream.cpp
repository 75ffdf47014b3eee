/*
 * Runs a handshake by hand and then repeats bulk transfer in one direction over that connection.
 * SteadyReceive replays a fixed set of data segments, and SteadySend answers the stack's output
 * with one reused acknowledgment. Both move a sequence or acknowledgment number forward in the
 * stored packet and patch its checksum, so each packet continues the stream where the last one
 * left off.
 */
#include "stackkit/steady_stream.hpp"

#include <cstdlib>

#include "netstack/packet/checksum.hpp"
#include "stackkit/segments.hpp"

namespace veskaloom::netstack::test {

namespace {

constexpr std::size_t k_ip_header = 20;
constexpr std::size_t k_tcp_header = 20;
constexpr std::size_t k_headers = k_ip_header + k_tcp_header;

// Adds `delta` to the 32-bit TCP field at `offset` (4: sequence, 8: acknowledgment), keeping the
// checksum valid by the incremental update of RFC 1624.
void bump_tcp_field(ByteBuffer& packet, std::size_t offset, u32 delta) {
    u8* field = packet.data() + k_ip_header + offset;
    const u32 old_value = load_be32(field);
    const u32 new_value = old_value + delta;
    store_be32(field, new_value);
    u8* checksum_field = packet.data() + k_ip_header + 16;
    u16 checksum = load_be16(checksum_field);
    // The update works on 16-bit words, so the 32-bit field takes two steps, the second starting
    // from the first one's result. Both are needed because an addition can carry: 0x0000FF00 +
    // 1360 = 0x00010450.
    checksum = packet::checksum_update(checksum, static_cast<u16>(old_value >> 16),
                                       static_cast<u16>(new_value >> 16));
    checksum = packet::checksum_update(checksum, static_cast<u16>(old_value), static_cast<u16>(new_value));
    store_be16(checksum_field, checksum);
}

u32 sequence_of(ByteView packet) { return load_be32(packet.data() + k_ip_header + 4); }

}  // namespace

Established establish(Stack& stack, const LastPacketDevice& device, SocketHandle socket,
                      const Ipv4Endpoint& from, u32 isn) {
    if (!stack.listen(socket, {from, k_steady_local})) std::abort();
    ByteBuffer options = mss_option(k_steady_mss);
    const ByteBuffer scale = window_scale_option(7);
    options.insert(options.end(), scale.begin(), scale.end());
    stack.receive(make_tcp_packet({from, k_steady_local, isn, 0, packet::tcp_flag::syn, 65535, options, {}}));
    if (!stack.transmit()) std::abort();
    // The SYN-ACK must be read before another transmit overwrites the device's only buffer.
    const u32 stack_isn = sequence_of(device.last());
    stack.receive(make_tcp_packet(
        {from, k_steady_local, isn + 1, stack_isn + 1, packet::tcp_flag::ack, 65535, {}, {}}));
    // A SYN uses up one sequence number on each side, so with isn 1000 the peer's first data byte
    // is 1001.
    return {isn + 1, stack_isn + 1};
}

// Members are initialised in the order the class declares them: device and buffers, then the
// stack, the socket over those buffers, and last the handshake that needs them all.
SteadyConnection::SteadyConnection(std::size_t receive_size, std::size_t send_size)
    : receive_buffer_(receive_size),
      send_buffer_(send_size),
      stack_(device_, {1400, 1}),
      socket_(*stack_.open({receive_buffer_, send_buffer_})),
      established_(establish(stack_, device_, socket_, k_steady_peer, 1000)) {}

SteadyReceive::SteadyReceive() : SteadyConnection(262144, 16384) {
    // Segment i starts i * 1360 bytes into the stream, so one batch covers 64 * 1360 = 87040 bytes
    // without a gap.
    for (std::size_t i = 0; i < k_batch; ++i)
        packets_.push_back(make_tcp_packet({k_steady_peer,
                                            k_steady_local,
                                            established_.peer_next + static_cast<u32>(i * k_steady_mss),
                                            established_.stack_next,
                                            packet::tcp_flag::ack,
                                            65535,
                                            {},
                                            ByteBuffer(k_steady_mss, 0x5A)}));
}

std::size_t SteadyReceive::run_batch() {
    std::size_t read = 0;
    for (ByteBuffer& packet : packets_) {
        stack_.receive(packet);
        while (stack_.transmit()) {
        }
        // The data may wrap round the end of the ring: the front is read twice.
        for (int part = 0; part < 2; ++part) {
            const std::size_t front = stack_.receive_front(socket_).size();
            stack_.consume(socket_, front);
            read += front;
        }
        // The packet is moved on by a whole batch, ready for the next call: the first one goes
        // from sequence 1001 to 88041.
        bump_tcp_field(packet, 4, static_cast<u32>(k_batch * k_steady_mss));
    }
    return read;
}

SteadySend::SteadySend()
    : SteadyConnection(65536, 524288),
      ack_(make_tcp_packet({k_steady_peer,
                            k_steady_local,
                            established_.peer_next,
                            established_.stack_next,
                            packet::tcp_flag::ack,
                            65535,
                            {},
                            {}})),
      data_(65536, 0xA5),
      acked_(established_.stack_next) {}

// The acknowledgment field in ack_ and acked_ must stay equal, as the field is moved by the
// difference between the new end and acked_. A segment at 5001 with 1360 bytes ends at 6361, so
// both advance by 1360.
SteadySend::Round SteadySend::run_round() {
    Round round;
    while (stack_.send(socket_, data_) > 0) {
    }
    while (stack_.transmit()) {
        const ByteView out = device_.last();
        // Subtracting 40 bytes assumes no TCP options on data segments; the handshake offered no
        // timestamps.
        const std::size_t payload = out.size() - k_headers;
        const u32 end = sequence_of(out) + static_cast<u32>(payload);
        bump_tcp_field(ack_, 8, end - acked_);
        acked_ = end;
        round.bytes += payload;
        ++round.segments;
        // Acknowledging inside the loop frees window for the next transmit, so the loop can run
        // until the send buffer is empty.
        stack_.receive(ack_);
    }
    stack_.set_time(++now_);
    return round;
}

}  // namespace veskaloom::netstack::test
