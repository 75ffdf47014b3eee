#pragma once
// Internet checksums (RFC 1071) and their incremental update (RFC 1624).

#include "base/bytes.hpp"
#include "base/ipv4.hpp"

namespace veskaloom::packet {

// Adds the bytes to a running ones'-complement sum as big-endian 16-bit words; an odd last
// byte is padded with zero. Only the last piece of a multi-piece sum may have an odd length.
u64 checksum_add(ByteView bytes, u64 sum = 0);

// Folds a running sum to 16 bits and complements it: the value that goes on the wire.
u16 checksum_finish(u64 sum);

// Sum of the IPv4 pseudo-header of a TCP or UDP segment.
u64 pseudo_header_sum(Ipv4Address source, Ipv4Address destination, u8 protocol, u16 length);

// Checksum of a TCP or UDP segment (with its checksum field as it stands) and its pseudo-header.
u16 transport_checksum(Ipv4Address source, Ipv4Address destination, u8 protocol, ByteView segment);

// Checksum of an IPv4 header (with its checksum field as it stands).
inline u16 ipv4_header_checksum(ByteView header) { return checksum_finish(checksum_add(header)); }

// RFC 1624 eqn. 3: the checksum after one 16-bit word it covers changed from old_word to new_word.
u16 checksum_update(u16 checksum, u16 old_word, u16 new_word);

}  // namespace veskaloom::packet
