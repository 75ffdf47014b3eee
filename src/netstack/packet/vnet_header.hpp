#pragma once
// The virtio-net header that leads every packet on a TUN device opened with offloads (its
// little-endian form, 10 bytes). From the kernel it says that a TCP segment is larger than the
// MSS (segmentation left to the reader, RFC 9293 3.7.1 sizes apply per piece) and whether its
// checksum was left partial; towards the kernel it may say the same of what we write.

#include <optional>

#include "base/bytes.hpp"

namespace veskaloom::packet {

inline constexpr std::size_t vnet_header_size = 10;

namespace vnet_flag {
// The checksum at checksum_start + checksum_offset holds only the pseudo-header sum; the ones'
// complement sum from checksum_start to the end is still to be added.
inline constexpr u8 needs_checksum = 1;
// The checksum was checked already.
inline constexpr u8 data_valid = 2;
}  // namespace vnet_flag

enum class VnetGso : u8 {
    none = 0,
    tcp_v4 = 1,
    udp = 3,
    tcp_v6 = 4,
};
inline constexpr u8 vnet_gso_ecn = 0x80;  // or-ed into gso_type: the segments carry CWR

struct VnetHeader {
    u8 flags = 0;
    u8 gso_type = 0;
    u16 header_length = 0;  // of the IP and TCP headers, a hint only
    u16 gso_size = 0;       // payload bytes of each segment the packet stands for
    u16 checksum_start = 0;
    u16 checksum_offset = 0;

    VnetGso gso() const { return static_cast<VnetGso>(gso_type & ~vnet_gso_ecn); }
    bool operator==(const VnetHeader&) const = default;
};

// The header in front of a frame read from the device; nullopt when the frame is too short.
std::optional<VnetHeader> parse_vnet_header(ByteView frame);
void write_vnet_header(const VnetHeader& header, MutableByteView out);

// Whether the kernel vouches for the packet's transport checksum: a partial one is the kernel's
// own and was never on a wire, a checked one was checked already.
inline bool vnet_checksum_trusted(const VnetHeader& header) {
    return (header.flags & (vnet_flag::needs_checksum | vnet_flag::data_valid)) != 0;
}

// Finishes a partial checksum in place, as the header describes it; false, with nothing
// changed, when the header's checksum range does not lie inside the packet. True and nothing
// done when no checksum is partial.
bool complete_checksum(const VnetHeader& header, MutableByteView packet);

}  // namespace veskaloom::packet
