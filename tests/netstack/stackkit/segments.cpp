/*
 * Lays out whole IPv4 packets byte by byte for tests. The TCP and UDP builders write their own
 * header and payload, wrap the result with make_ipv4_packet and finish with fix_checksums. That
 * last step reads lengths, protocol and addresses back from the bytes, so it works equally on a
 * packet edited later. The option helpers return bytes ready for TcpSpec's options.
 */
#include "stackkit/segments.hpp"

#include <algorithm>

#include "netstack/packet/builders.hpp"
#include "netstack/packet/checksum.hpp"

namespace veskaloom::netstack::test {

using namespace packet;

ByteBuffer make_ipv4_packet(u8 protocol, ByteView payload, Ipv4Address source, Ipv4Address destination) {
    // The 20 bytes are an IPv4 header without options.
    ByteBuffer bytes(20 + payload.size());
    write_ipv4_header(bytes, protocol, static_cast<u16>(bytes.size()), 0, source, destination);
    std::copy(payload.begin(), payload.end(), bytes.begin() + 20);
    return bytes;
}

ByteBuffer make_tcp_packet(const TcpSpec& spec) {
    ByteBuffer options = spec.options;
    while (options.size() % 4 != 0) options.push_back(0);
    ByteBuffer tcp(20 + options.size() + spec.payload.size());
    store_be16(&tcp[0], spec.source.port);
    store_be16(&tcp[2], spec.destination.port);
    store_be32(&tcp[4], spec.sequence);
    store_be32(&tcp[8], spec.acknowledgment);
    // The upper four bits hold the header length in 32-bit words: 12 bytes of options give 32 / 4
    // = 8, stored as 0x80. Options can take at most 40 bytes, since 15 words is the largest length
    // that fits.
    tcp[12] = static_cast<u8>(((20 + options.size()) / 4) << 4);
    tcp[13] = spec.flags;
    store_be16(&tcp[14], spec.window);
    std::copy(options.begin(), options.end(), tcp.begin() + 20);
    std::copy(spec.payload.begin(), spec.payload.end(), tcp.begin() + 20 + static_cast<long>(options.size()));
    ByteBuffer bytes = make_ipv4_packet(protocol_tcp, tcp, spec.source.address, spec.destination.address);
    fix_checksums(bytes);
    return bytes;
}

ByteBuffer make_udp_packet(Ipv4Endpoint source, Ipv4Endpoint destination, ByteView payload) {
    ByteBuffer udp(8 + payload.size());
    store_be16(&udp[0], source.port);
    store_be16(&udp[2], destination.port);
    store_be16(&udp[4], static_cast<u16>(udp.size()));
    std::copy(payload.begin(), payload.end(), udp.begin() + 8);
    ByteBuffer bytes = make_ipv4_packet(protocol_udp, udp, source.address, destination.address);
    fix_checksums(bytes);
    return bytes;
}

void fix_checksums(MutableByteView bytes) {
    // The low four bits count 32-bit words, so a first byte of 0x45 means a 20-byte header.
    const std::size_t header = std::size_t{bytes[0] & 0x0Fu} * 4;
    const std::size_t total = load_be16(&bytes[2]);
    store_be16(&bytes[10], 0);
    store_be16(&bytes[10], ipv4_header_checksum(bytes.first(header)));
    // The length field, not the buffer size, bounds the segment. It must be at least the header
    // length, or the subtraction wraps.
    const MutableByteView segment = bytes.subspan(header, total - header);
    const std::size_t field = bytes[9] == protocol_tcp ? 16 : 6;
    // A segment too short to hold the field is left alone; the IPv4 header checksum is already
    // renewed by then.
    if (segment.size() < field + 2) return;
    // The sum covers the field itself, so it must be zero while summing.
    store_be16(&segment[field], 0);
    store_be16(&segment[field], transport_checksum(Ipv4Address::from_bytes(&bytes[12]),
                                                   Ipv4Address::from_bytes(&bytes[16]), bytes[9], segment));
}

bool tcp_checksum_ok(ByteView bytes) {
    const std::size_t header = std::size_t{bytes[0] & 0x0Fu} * 4;
    const std::size_t total = load_be16(&bytes[2]);
    // Summing a segment with its correct checksum in place gives zero.
    return transport_checksum(Ipv4Address::from_bytes(&bytes[12]), Ipv4Address::from_bytes(&bytes[16]),
                              protocol_tcp, bytes.subspan(header, total - header)) == 0;
}

ByteBuffer timestamps_option(u32 value, u32 echo) {
    ByteBuffer option{1, 1, 8, 10, 0, 0, 0, 0, 0, 0, 0, 0};
    store_be32(&option[4], value);
    store_be32(&option[8], echo);
    return option;
}

ByteBuffer sack_option(const std::vector<std::pair<u32, u32>>& blocks) {
    // The length byte counts kind, length and eight bytes per block: two blocks give 18. The two
    // leading no-ops keep the whole a multiple of four.
    ByteBuffer option{1, 1, 5, static_cast<u8>(2 + 8 * blocks.size())};
    for (const auto& [begin, end] : blocks) {
        option.resize(option.size() + 8);
        store_be32(&option[option.size() - 8], begin);
        store_be32(&option[option.size() - 4], end);
    }
    return option;
}

}  // namespace veskaloom::netstack::test
