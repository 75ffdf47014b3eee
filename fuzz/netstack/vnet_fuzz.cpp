// Arbitrary frames as a TUN device with offloads hands them over: the virtio-net header is read
// without reading past the frame, finishing a partial checksum either refuses and leaves the
// packet alone or writes the checksum field and nothing else, and cutting a large TCP segment
// at the header's size gives valid segments that carry its payload in order.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "netstack/packet/checksum.hpp"
#include "netstack/packet/ipv4.hpp"
#include "netstack/packet/tcp_segmentation.hpp"
#include "netstack/packet/vnet_header.hpp"

using namespace veskaloom;
using namespace veskaloom::packet;

namespace {

bool segment_valid(ByteView segment) {
    const auto view = parse_ipv4_packet(segment);
    return view && view->is_tcp() && view->total_length == segment.size() &&
           ipv4_header_checksum(segment.first(view->header_length)) == 0 &&
           transport_checksum(view->source, view->destination, protocol_tcp,
                              segment.subspan(view->header_length)) == 0;
}

void check_segmentation(ByteView packet, u16 mss) {
    std::vector<u8> out(1500);
    std::vector<u8> carried;
    const bool cut = segment_tcp(packet, mss, out, [&](ByteView segment) {
        if (!segment_valid(segment)) std::abort();
        const ByteView piece = tcp_payload(segment, *parse_ipv4_packet(segment));
        carried.insert(carried.end(), piece.begin(), piece.end());
    });
    if (!cut) return;
    const auto view = parse_ipv4_packet(packet);
    const ByteView payload = tcp_payload(packet, *view);
    if (!std::equal(carried.begin(), carried.end(), payload.begin(), payload.end())) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const ByteView frame(data, size);
    const auto header = parse_vnet_header(frame);
    if (!header) {
        if (size >= vnet_header_size) std::abort();
        return 0;
    }
    std::vector<u8> header_bytes(vnet_header_size);
    write_vnet_header(*header, header_bytes);
    if (!std::equal(header_bytes.begin(), header_bytes.end(), data)) std::abort();

    std::vector<u8> packet(data + vnet_header_size, data + size);
    const std::vector<u8> before = packet;
    const bool completed = complete_checksum(*header, packet);
    const std::size_t field = std::size_t{header->checksum_start} + header->checksum_offset;
    for (std::size_t i = 0; i < packet.size(); ++i) {
        const bool in_field =
            completed && (header->flags & vnet_flag::needs_checksum) != 0 && (i == field || i == field + 1);
        if (!in_field && packet[i] != before[i]) std::abort();
    }
    check_segmentation(packet, header->gso_size);
    return 0;
}
