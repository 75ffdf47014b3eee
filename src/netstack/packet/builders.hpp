#pragma once
// Packets built from scratch: bare TCP segments (resets to players, acknowledgments injected
// into the stack) and IPv4/UDP replies.

#include <array>
#include <optional>

#include "base/bytes.hpp"
#include "netstack/packet/ipv4.hpp"

namespace veskaloom::packet {

inline constexpr std::size_t bare_tcp_segment_size = 40;
inline constexpr std::size_t max_udp_reply_payload = 1472;
inline constexpr u16 bare_tcp_window = 64240;

using BareTcpSegment = std::array<u8, bare_tcp_segment_size>;

// Writes a 20-byte IPv4 header (DF, TTL 64) with its checksum.
void write_ipv4_header(MutableByteView out, u8 protocol, u16 total_length, u16 identification,
                       Ipv4Address source, Ipv4Address destination);

// An IPv4 packet with a TCP header without options, no payload, window 64240.
BareTcpSegment build_tcp_segment(Ipv4Endpoint source, Ipv4Endpoint destination, u32 sequence,
                                 u32 acknowledgment, u8 flags);

// A pure ACK carrying the given raw window field.
BareTcpSegment build_tcp_ack(Ipv4Endpoint source, Ipv4Endpoint destination, u32 sequence, u32 acknowledgment,
                             u16 window);

// The RFC 9293 reset answering the packet; nothing for a reset, a non-TCP packet or a short buffer.
std::optional<BareTcpSegment> build_tcp_reset(ByteView bytes, const Ipv4View& view);

constexpr std::size_t udp_packet_size(std::size_t payload) { return payload + 28; }

// Writes an IPv4/UDP packet into `out`, which is exactly udp_packet_size(payload.size()) bytes
// and at most 65535.
void write_udp_packet(MutableByteView out, Ipv4Endpoint source, Ipv4Endpoint destination, ByteView payload,
                      u16 identification);

// An IPv4/UDP packet; nothing when the payload is longer than 1472 bytes.
std::optional<ByteBuffer> build_udp_reply_packet(Ipv4Endpoint source, Ipv4Endpoint destination,
                                                 ByteView payload, u16 identification);

}  // namespace veskaloom::packet
