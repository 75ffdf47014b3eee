#pragma once
// Comparisons of 32-bit TCP sequence numbers modulo 2^32 (RFC 9293 section 3.4).

#include <cstdint>

#include "base/bytes.hpp"

namespace veskaloom::netstack {

inline bool seq_lt(u32 a, u32 b) { return static_cast<std::int32_t>(a - b) < 0; }
inline bool seq_le(u32 a, u32 b) { return static_cast<std::int32_t>(a - b) <= 0; }
inline bool seq_gt(u32 a, u32 b) { return seq_lt(b, a); }
inline bool seq_ge(u32 a, u32 b) { return seq_le(b, a); }

}  // namespace veskaloom::netstack
