/*
 * Converts the 10-byte virtio-net header between little-endian bytes and VnetHeader, and completes
 * in the packet itself the partial checksum such a header describes.
 */
#include "netstack/packet/vnet_header.hpp"

#include "netstack/packet/checksum.hpp"

namespace veskaloom::packet {

std::optional<VnetHeader> parse_vnet_header(ByteView frame) {
    if (frame.size() < vnet_header_size) return std::nullopt;
    return VnetHeader{.flags = frame[0],
                      .gso_type = frame[1],
                      .header_length = load_le16(&frame[2]),
                      .gso_size = load_le16(&frame[4]),
                      .checksum_start = load_le16(&frame[6]),
                      .checksum_offset = load_le16(&frame[8])};
}

// The caller provides at least vnet_header_size bytes in out; bytes after those stay untouched.
void write_vnet_header(const VnetHeader& header, MutableByteView out) {
    out[0] = header.flags;
    out[1] = header.gso_type;
    store_le16(&out[2], header.header_length);
    store_le16(&out[4], header.gso_size);
    store_le16(&out[6], header.checksum_start);
    store_le16(&out[8], header.checksum_offset);
}

bool complete_checksum(const VnetHeader& header, MutableByteView packet) {
    if ((header.flags & vnet_flag::needs_checksum) == 0) return true;
    const std::size_t start = header.checksum_start;
    // Added as size_t, so two u16 values cannot wrap past the range check. With start 20 and
    // offset 16 the field lies at 36, and the packet needs at least 38 bytes.
    const std::size_t field = start + header.checksum_offset;
    if (field + 2 > packet.size() || start > packet.size()) return false;
    // The field holds the folded pseudo-header sum, uncomplemented: summing it with the rest
    // gives the checksum of pseudo-header and segment together.
    const u16 checksum = checksum_finish(checksum_add(ByteView(packet).subspan(start)));
    // Network byte order, unlike the little-endian fields of the header.
    store_be16(&packet[field], checksum);
    return true;
}

}  // namespace veskaloom::packet
