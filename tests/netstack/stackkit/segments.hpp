#pragma once
// Hand-made IPv4 packets for scripted tests: any header field, options and payload, with
// correct checksums unless a test spoils them.

#include <vector>

#include "base/bytes.hpp"
#include "netstack/packet/ipv4.hpp"

namespace veskaloom::netstack::test {

struct TcpSpec {
    Ipv4Endpoint source;
    Ipv4Endpoint destination;
    u32 sequence = 0;
    u32 acknowledgment = 0;
    u8 flags = 0;
    u16 window = 65535;
    ByteBuffer options;  // padded to a multiple of 4 with end-of-options
    ByteBuffer payload;
};

ByteBuffer make_tcp_packet(const TcpSpec& spec);
ByteBuffer make_udp_packet(Ipv4Endpoint source, Ipv4Endpoint destination, ByteView payload);

// Raw IPv4 packet with a given protocol and payload, all header fields settable afterwards.
ByteBuffer make_ipv4_packet(u8 protocol, ByteView payload, Ipv4Address source = {10, 0, 0, 1},
                            Ipv4Address destination = {10, 0, 0, 2});

// Re-computes the IPv4 header checksum and the TCP/UDP checksum after a test edited a packet.
void fix_checksums(MutableByteView packet);

bool tcp_checksum_ok(ByteView packet);

inline ByteBuffer mss_option(u16 mss) { return {2, 4, static_cast<u8>(mss >> 8), static_cast<u8>(mss)}; }
inline ByteBuffer window_scale_option(u8 shift) { return {1, 3, 3, shift}; }
inline ByteBuffer sack_permitted_option() { return {1, 1, 4, 2}; }
ByteBuffer timestamps_option(u32 value, u32 echo);
// A SACK option with the given [begin, end) blocks.
ByteBuffer sack_option(const std::vector<std::pair<u32, u32>>& blocks);

}  // namespace veskaloom::netstack::test
