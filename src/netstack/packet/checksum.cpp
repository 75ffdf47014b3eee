#include "netstack/packet/checksum.hpp"

namespace veskaloom::packet {

u64 checksum_add(ByteView bytes, u64 sum) {
    const u8* p = bytes.data();
    std::size_t n = bytes.size();
    for (; n >= 2; p += 2, n -= 2) sum += load_be16(p);
    if (n == 1) sum += u64{p[0]} << 8;
    return sum;
}

u16 checksum_finish(u64 sum) {
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<u16>(~sum);
}

u64 pseudo_header_sum(Ipv4Address source, Ipv4Address destination, u8 protocol, u16 length) {
    const u32 from = source.to_u32();
    const u32 to = destination.to_u32();
    return u64{from >> 16} + (from & 0xFFFF) + (to >> 16) + (to & 0xFFFF) + protocol + length;
}

u16 transport_checksum(Ipv4Address source, Ipv4Address destination, u8 protocol, ByteView segment) {
    const u64 sum = pseudo_header_sum(source, destination, protocol, static_cast<u16>(segment.size()));
    return checksum_finish(checksum_add(segment, sum));
}

u16 checksum_update(u16 checksum, u16 old_word, u16 new_word) {
    const u64 sum = u64{static_cast<u16>(~checksum)} + static_cast<u16>(~old_word) + new_word;
    return checksum_finish(sum);
}

}  // namespace veskaloom::packet
