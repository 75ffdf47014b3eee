/*
 * Assembles packets in network byte order, headers first and checksums last. The TCP builders
 * share build_tcp_segment, which fills a fixed 40-byte array, and build_tcp_reset derives its
 * sequence numbers from the packet it answers. UDP packets are laid out by write_udp_packet in a
 * buffer the caller sized, which build_udp_reply_packet allocates. Both kinds take their IPv4
 * header from write_ipv4_header.
 */
#include "netstack/packet/builders.hpp"

#include "netstack/packet/checksum.hpp"

namespace veskaloom::packet {
namespace {

constexpr std::size_t ipv4_header_size = 20;
constexpr std::size_t tcp_header_size = 20;
constexpr std::size_t udp_header_size = 8;

void finish_tcp_checksum(BareTcpSegment& packet, Ipv4Endpoint source, Ipv4Endpoint destination) {
    const MutableByteView tcp(packet.data() + ipv4_header_size, tcp_header_size);
    // The sum covers its own field, so that field must be zero first. This also lets the function
    // run again on a packet that already carries a checksum.
    store_be16(&tcp[16], 0);
    store_be16(&tcp[16], transport_checksum(source.address, destination.address, protocol_tcp, tcp));
}

}  // namespace

void write_ipv4_header(MutableByteView out, u8 protocol, u16 total_length, u16 identification,
                       Ipv4Address source, Ipv4Address destination) {
    // Version 4 and a header of five 32-bit words, 20 bytes without options.
    out[0] = 0x45;
    out[1] = 0;
    store_be16(&out[2], total_length);
    store_be16(&out[4], identification);
    store_be16(&out[6], 0x4000);  // don't fragment
    out[8] = 64;
    out[9] = protocol;
    store_be16(&out[10], 0);
    source.to_bytes(&out[12]);
    destination.to_bytes(&out[16]);
    // Must come after every other header field is stored, since the sum covers them all.
    store_be16(&out[10], ipv4_header_checksum(out.first(ipv4_header_size)));
}

BareTcpSegment build_tcp_segment(Ipv4Endpoint source, Ipv4Endpoint destination, u32 sequence,
                                 u32 acknowledgment, u8 flags) {
    BareTcpSegment packet{};
    write_ipv4_header(packet, protocol_tcp, bare_tcp_segment_size, 0, source.address, destination.address);
    u8* tcp = packet.data() + ipv4_header_size;
    store_be16(tcp + 0, source.port);
    store_be16(tcp + 2, destination.port);
    store_be32(tcp + 4, sequence);
    store_be32(tcp + 8, acknowledgment);
    // The high four bits give the TCP header length in 32-bit words: 5 * 4 = 20 bytes.
    tcp[12] = 0x50;
    tcp[13] = flags;
    store_be16(tcp + 14, bare_tcp_window);
    finish_tcp_checksum(packet, source, destination);
    return packet;
}

BareTcpSegment build_tcp_ack(Ipv4Endpoint source, Ipv4Endpoint destination, u32 sequence, u32 acknowledgment,
                             u16 window) {
    BareTcpSegment packet = build_tcp_segment(source, destination, sequence, acknowledgment, tcp_flag::ack);
    // The segment was already summed with the default window, so the checksum has to be computed
    // again after this change.
    store_be16(packet.data() + ipv4_header_size + 14, window);
    finish_tcp_checksum(packet, source, destination);
    return packet;
}

std::optional<BareTcpSegment> build_tcp_reset(ByteView bytes, const Ipv4View& view) {
    // A reset is never answered with another, which would let two ends reset each other endlessly.
    // The 12 bytes reach through the acknowledgment number; the flags come from the view.
    if (!view.is_tcp() || (view.tcp_flags & tcp_flag::rst) != 0 ||
        bytes.size() < std::size_t{view.header_length} + 12)
        return std::nullopt;
    const u8* tcp = bytes.data() + view.header_length;
    // The peer's own acknowledgment number becomes the reset's sequence number, which puts it
    // where the peer expects data.
    if ((view.tcp_flags & tcp_flag::ack) != 0)
        return build_tcp_segment(view.destination_endpoint(), view.source_endpoint(), load_be32(tcp + 8), 0,
                                 tcp_flag::rst);
    // Without an ACK there is no sequence number to borrow, so the reset acknowledges all the
    // packet occupied. SYN and FIN take one number each: a SYN at 1000 without payload is answered
    // with 1001.
    u32 acknowledgment = load_be32(tcp + 4) + static_cast<u32>(tcp_payload(bytes, view).size());
    if ((view.tcp_flags & tcp_flag::syn) != 0) ++acknowledgment;
    if ((view.tcp_flags & tcp_flag::fin) != 0) ++acknowledgment;
    return build_tcp_segment(view.destination_endpoint(), view.source_endpoint(), 0, acknowledgment,
                             tcp_flag::rst | tcp_flag::ack);
}

void write_udp_packet(MutableByteView out, Ipv4Endpoint source, Ipv4Endpoint destination, ByteView payload,
                      u16 identification) {
    // A 12-byte payload gives a UDP length of 20 and a packet of 40 bytes. The IPv4 length comes
    // from out.size() instead, so the two agree only when out has the exact size.
    const auto udp_length = static_cast<u16>(payload.size() + udp_header_size);
    write_ipv4_header(out, protocol_udp, static_cast<u16>(out.size()), identification, source.address,
                      destination.address);
    const MutableByteView udp = out.subspan(ipv4_header_size);
    store_be16(&udp[0], source.port);
    store_be16(&udp[2], destination.port);
    store_be16(&udp[4], udp_length);
    store_be16(&udp[6], 0);
    std::copy(payload.begin(), payload.end(), udp.begin() + udp_header_size);
    // Summed after the payload is in place, over everything behind the IPv4 header.
    u16 checksum = transport_checksum(source.address, destination.address, protocol_udp, udp);
    // Zero means "no checksum" in UDP, so a computed zero goes out as all ones.
    if (checksum == 0) checksum = 0xFFFF;
    store_be16(&udp[6], checksum);
}

std::optional<ByteBuffer> build_udp_reply_packet(Ipv4Endpoint source, Ipv4Endpoint destination,
                                                 ByteView payload, u16 identification) {
    // 1472 bytes plus 28 of headers fill a 1500-byte packet.
    if (payload.size() > max_udp_reply_payload) return std::nullopt;
    ByteBuffer packet(udp_packet_size(payload.size()));
    write_udp_packet(packet, source, destination, payload, identification);
    return packet;
}

}  // namespace veskaloom::packet
