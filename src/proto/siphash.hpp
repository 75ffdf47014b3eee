#pragma once
// SipHash (the published algorithm: k0, k1 and message words read little-endian). The envelope
// MAC is SipHash-2-4 over the whole datagram with its own MAC field taken as zero; libsodium's
// SipHash only hashes a contiguous buffer, which would mean copying every received datagram to
// clear that field. SipHash-1-3, which libsodium lacks, keys the opaque player ids.

#include <cstddef>
#include <span>

#include "base/bytes.hpp"

namespace veskaloom::proto {

using SipKey = std::span<const u8, 16>;

// SipHash-2-4 of `data`, with the bytes at [zeroed_at, zeroed_at + 8) read as zero.
u64 siphash24_zeroing(SipKey key, ByteView data, std::size_t zeroed_at);

// SipHash-1-3 of `data`.
u64 siphash13(SipKey key, ByteView data);

}  // namespace veskaloom::proto
