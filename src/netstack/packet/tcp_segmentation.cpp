/*
 * Cuts one large TCP packet into segments carrying at most mss payload bytes. The plan records the
 * header and payload lengths once; each write then copies the original headers and its own slice,
 * and adjusts lengths, numbering, flags and checksums. The source is only read, so segments can be
 * written in any order.
 */
#include "netstack/packet/tcp_segmentation.hpp"

#include <cstring>

#include "netstack/packet/checksum.hpp"
#include "netstack/packet/ipv4.hpp"

namespace veskaloom::packet {
std::optional<TcpSegmentation> plan_tcp_segmentation(ByteView packet, u16 mss) {
    const auto view = parse_ipv4_packet(packet);
    // Later fragments fail is_tcp, so only unfragmented packets are planned.
    if (mss == 0 || !view || !view->is_tcp() || view->more_fragments) return std::nullopt;
    const std::size_t payload = tcp_payload(packet, *view).size();
    return TcpSegmentation{
        .header_length = view->total_length - payload, .payload_length = payload, .mss = mss};
}

std::size_t write_tcp_segment(ByteView packet, const TcpSegmentation& plan, std::size_t index,
                              MutableByteView out) {
    const std::size_t ip_header = std::size_t{packet[0] & 0x0Fu} * 4;
    const std::size_t offset = index * plan.mss;
    // A payload of 3000 with mss 1400 gives 1400, 1400 and 200. The offset must not pass the
    // payload's end, or the subtraction wraps.
    const std::size_t length = std::min(plan.mss, plan.payload_length - offset);
    const std::size_t size = plan.header_length + length;
    std::memcpy(out.data(), packet.data(), plan.header_length);
    if (length > 0)
        std::memcpy(out.data() + plan.header_length, packet.data() + plan.header_length + offset, length);

    u8* ip = out.data();
    store_be16(ip + 2, static_cast<u16>(size));
    store_be16(ip + 4, static_cast<u16>(load_be16(ip + 4) + index));
    store_be16(ip + 10, 0);
    store_be16(ip + 10, ipv4_header_checksum(ByteView(ip, ip_header)));

    u8* tcp = ip + ip_header;
    store_be32(tcp + 4, static_cast<u32>(load_be32(tcp + 4) + offset));
    // FIN and PSH concern the end of the data, so only the last segment keeps them.
    if (index + 1 < plan.count()) tcp[13] &= static_cast<u8>(~(tcp_flag::fin | tcp_flag::psh));
    if (index > 0) tcp[13] &= static_cast<u8>(~tcp_flag::cwr);
    store_be16(tcp + 16, 0);
    const Ipv4Address source = Ipv4Address::from_bytes(ip + 12);
    const Ipv4Address destination = Ipv4Address::from_bytes(ip + 16);
    store_be16(tcp + 16,
               transport_checksum(source, destination, protocol_tcp, ByteView(tcp, size - ip_header)));
    return size;
}

}  // namespace veskaloom::packet
