#include "netstack/packet/checksum.hpp"

#include <bit>
#include <cstring>

namespace veskaloom::packet {
namespace {

u64 load_native64(const u8* p) {
    u64 word;
    std::memcpy(&word, p, sizeof word);
    return word;
}

// Ones'-complement addition of 64-bit words: the carry out of the top wraps around to the bottom.
u64 add_end_around(u64 a, u64 b) {
    const u64 sum = a + b;
    return sum + (sum < b ? 1 : 0);
}

u64 fold_once(u64 sum, int bits) { return (sum & ((u64{1} << bits) - 1)) + (sum >> bits); }

// The ones'-complement sum of the bytes as 16-bit words in the host's byte order, folded to 16
// bits. Ones'-complement addition commutes with byte swapping (RFC 1071 2(B)), so 64-bit words
// are summed with end-around carry and the result is swapped once at the end. Loads go through
// memcpy: any alignment, no aliasing trouble.
u16 native_sum(const u8* p, std::size_t n) {
    // Four independent chains keep the carries from serialising the loop.
    u64 a = 0, b = 0, c = 0, d = 0;
    for (; n >= 32; p += 32, n -= 32) {
        a = add_end_around(a, load_native64(p));
        b = add_end_around(b, load_native64(p + 8));
        c = add_end_around(c, load_native64(p + 16));
        d = add_end_around(d, load_native64(p + 24));
    }
    for (; n >= 8; p += 8, n -= 8) a = add_end_around(a, load_native64(p));
    if (n > 0) {
        // The tail sits at the front of a zeroed word, so an odd last byte is padded with zero.
        u8 tail[8] = {};
        std::memcpy(tail, p, n);
        b = add_end_around(b, load_native64(tail));
    }
    u64 sum = add_end_around(add_end_around(a, b), add_end_around(c, d));
    sum = fold_once(fold_once(sum, 32), 32);
    sum = fold_once(fold_once(sum, 16), 16);
    return static_cast<u16>(sum);
}

}  // namespace

u64 checksum_add(ByteView bytes, u64 sum) {
    const u16 native = native_sum(bytes.data(), bytes.size());
    const u16 big_endian =
        std::endian::native == std::endian::little ? static_cast<u16>((native << 8) | (native >> 8)) : native;
    return sum + big_endian;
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
