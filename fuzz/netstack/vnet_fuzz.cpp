// Arbitrary frames as a TUN device with offloads hands them over: the virtio-net header is read
// without reading past the frame, and finishing a partial checksum either refuses and leaves the
// packet alone or writes the checksum field and nothing else.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "netstack/packet/vnet_header.hpp"

using namespace veskaloom;
using namespace veskaloom::packet;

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
    return 0;
}
