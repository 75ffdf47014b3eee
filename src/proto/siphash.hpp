#pragma once
// SipHash-2-4 that can read one 8-byte field of its input as zero. The envelope MAC covers the
// whole datagram with its own MAC field taken as zero; libsodium's SipHash only hashes a
// contiguous buffer, which would mean copying every received datagram to clear that field.

#include <cstddef>
#include <span>

#include "base/bytes.hpp"

namespace veskaloom::proto {

using SipKey = std::span<const u8, 16>;

// SipHash-2-4 (the published algorithm: k0, k1 and message words read little-endian) of `data`,
// with the bytes at [zeroed_at, zeroed_at + 8) read as zero.
u64 siphash24_zeroing(SipKey key, ByteView data, std::size_t zeroed_at);

}  // namespace veskaloom::proto
