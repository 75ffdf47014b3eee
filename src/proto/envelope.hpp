#pragma once
// The envelope: every datagram between the agent and a PoP is a 28-byte header and a payload
// (one player IPv4 packet, or one control message body). Session envelopes carry a SipHash-2-4
// MAC keyed with the session's 16-byte key; the payload is authenticated, never encrypted.
//
//   offset width field
//   0      1     version, always 1
//   1      1     kind (EnvelopeKind)
//   2      2     entry PoP id: non-zero for mesh, zero otherwise
//   4      8     session id: zero only for unauthenticated control
//   12     8     sequence: lane in the top byte, counter in the low 56 bits
//   20     8     MAC, little-endian; zero for unauthenticated control
//   28     ...   payload
//
// Multi-byte integers are big-endian. Every function here is pure and works on caller buffers.

#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "base/outcome.hpp"
#include "proto/errors.hpp"

namespace veskaloom::proto {

inline constexpr u8 k_envelope_version = 1;
inline constexpr std::size_t k_envelope_header_len = 28;
inline constexpr std::size_t k_max_datagram_len = 1472;
inline constexpr std::size_t k_max_payload_len = k_max_datagram_len - k_envelope_header_len;
inline constexpr std::size_t k_mac_offset = 20;
inline constexpr std::size_t k_mac_len = 8;
inline constexpr std::size_t k_mac_key_len = 16;

// Sequence numbers: the top byte is the lane, the low 56 bits the counter. A session's first
// envelope carries counter 1; a sender stops once its counter reaches k_max_sequence_counter.
inline constexpr u64 k_sequence_counter_mask = (u64{1} << 56) - 1;
inline constexpr u64 k_max_sequence_counter = k_sequence_counter_mask;
inline constexpr u8 sequence_lane(u64 sequence) { return static_cast<u8>(sequence >> 56); }
inline constexpr u64 sequence_counter(u64 sequence) { return sequence & k_sequence_counter_mask; }
inline constexpr u64 make_sequence(u8 lane, u64 counter) {
    return (u64{lane} << 56) | (counter & k_sequence_counter_mask);
}

enum class EnvelopeKind : u8 {
    to_agent = 1,    // PoP to agent, player data
    from_agent = 2,  // agent to PoP, player data
    mesh = 3,
    control = 4,
};

// "ToAgent", "FromAgent", "Mesh", "Control"
std::string_view debug_name(EnvelopeKind kind);

using MacBytes = std::array<u8, k_mac_len>;
using MacKeyView = std::span<const u8, k_mac_key_len>;

struct EnvelopeHeader {
    u8 version = k_envelope_version;
    EnvelopeKind kind = EnvelopeKind::control;
    u16 entry_pop = 0;
    u64 session_id = 0;
    u64 sequence = 0;
    MacBytes mac{};  // raw bytes as on the wire

    bool operator==(const EnvelopeHeader&) const = default;
};

// A decoded envelope; the payload points into the datagram.
struct Envelope {
    EnvelopeHeader header;
    ByteView payload;
};

// One variant per check of decode_envelope (and the length checks of the MAC functions).
struct EnvelopeError {
    enum class Kind : u8 {
        too_short,                      // "envelope shorter than header"
        too_long,                       // "envelope longer than the maximum datagram"
        bad_version,                    // "unsupported envelope version {}" (value: the byte)
        unknown_kind,                   // "unknown envelope kind {}" (value: the byte)
        pop_on_non_mesh,                // "pop set on a non-mesh packet" (value: the kind)
        mesh_without_pop,               // "mesh packet without entry pop"
        data_without_session,           // "data packet without session" (value: the kind)
        seq_or_mac_on_unauthenticated,  // "seq or mac set on an unauthenticated packet"
        counter_zero,                   // "sequence counter zero" (value: the kind)
    };

    Kind kind;
    u8 value = 0;

    std::string text() const;
    bool operator==(const EnvelopeError&) const = default;
};

Error to_error(const EnvelopeError& error);

// Checks, in order: length above 1472, below 28, version not 1, then the rules of the kind
// (entry PoP, session id, counter, and for unauthenticated control a zero sequence and MAC).
// The lane byte is not checked here.
Outcome<Envelope, EnvelopeError> decode_envelope(ByteView datagram);

// Writes the header as given (MAC bytes included) and the payload behind it; returns 28 + payload.
// Checks only the lengths: the caller fills a consistent header and seals afterwards. The payload
// may already sit at offset 28 of `out`.
Outcome<std::size_t, EncodeError> encode_envelope(const EnvelopeHeader& header, ByteView payload,
                                                  MutableByteView out);

// SipHash-2-4 over the whole envelope with bytes 20..27 taken as zero.
Outcome<u64, EnvelopeError> envelope_mac(MacKeyView key, ByteView envelope);

// Writes envelope_mac into bytes 20..27 (little-endian). `envelope` is exactly the datagram.
Outcome<void, EnvelopeError> seal_envelope(MacKeyView key, MutableByteView envelope);

enum class MacCheck : u8 { match, mismatch };

// Compares envelope_mac with bytes 20..27 in constant time.
Outcome<MacCheck, EnvelopeError> verify_envelope_mac(MacKeyView key, ByteView envelope);

}  // namespace veskaloom::proto
