#pragma once
// How link_receive_fuzz reads an input, shared with the seed writer. The first byte says how the
// rest reaches the link (its value modulo k_delivery_count), so that the envelope's own bytes,
// the version byte among them, stay free for the fuzzer:
//   raw             the rest is the datagram as received: unauthenticated control, other
//                   sessions and broken envelopes;
//   raw_in_session  the same, with the live session's id written over the envelope's session
//                   field when it is long enough: bad MACs and foreign kinds on the live session;
//   sealed          byte 1 picks the envelope kind, bytes 2..9 are the sequence and the rest the
//                   body, sealed with the session's key: past the MAC to the control handling.

#include <cstddef>

#include "base/bytes.hpp"

namespace veskaloom::link::fuzzing {

enum class Delivery : u8 { raw = 0, raw_in_session = 1, sealed = 2 };
inline constexpr u8 k_delivery_count = 3;

inline constexpr std::size_t k_sealed_kind_at = 1;
inline constexpr std::size_t k_sealed_sequence_at = 2;
inline constexpr std::size_t k_sealed_body_at = 10;

// Envelope kinds are 1..4; the kind byte of a sealed input is taken modulo 4, plus 1.
inline constexpr u8 k_kind_count = 4;

}  // namespace veskaloom::link::fuzzing
