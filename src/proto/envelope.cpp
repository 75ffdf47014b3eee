/*
 * Turns datagrams into header-and-payload pairs and back, and computes, stores and compares the
 * keyed MAC in the header. Decoding and authentication are separate steps: decode_envelope takes
 * no key, so a session envelope that decodes has only passed the layout and field rules until
 * verify_envelope_mac returns match. A sender calls encode_envelope first and then seal_envelope
 * on exactly the bytes written, because the MAC covers header and payload alike. No state is kept
 * between calls.
 */
#include "proto/envelope.hpp"

#include "proto/siphash.hpp"
#include "proto/wire.hpp"

namespace veskaloom::proto {

std::string_view debug_name(EnvelopeKind kind) {
    switch (kind) {
        case EnvelopeKind::to_agent: return "ToAgent";
        case EnvelopeKind::from_agent: return "FromAgent";
        case EnvelopeKind::mesh: return "Mesh";
        case EnvelopeKind::control: return "Control";
    }
    // Reached only by a value outside the enumerators. With no default label, compilers that check
    // enum switches can point at a new enumerator that has no name here.
    return "Unknown";
}

std::string EnvelopeError::text() const {
    switch (kind) {
        case Kind::too_short: return "envelope shorter than header";
        case Kind::too_long: return "envelope longer than the maximum datagram";
        // The u8 promotes to int, so a version byte of 7 prints as the number 7 and not as a
        // character.
        case Kind::bad_version: return "unsupported envelope version " + std::to_string(value);
        case Kind::unknown_kind: return "unknown envelope kind " + std::to_string(value);
        case Kind::pop_on_non_mesh: return "pop set on a non-mesh packet";
        case Kind::mesh_without_pop: return "mesh packet without entry pop";
        case Kind::data_without_session: return "data packet without session";
        case Kind::seq_or_mac_on_unauthenticated: return "seq or mac set on an unauthenticated packet";
        case Kind::counter_zero: return "sequence counter zero";
    }
    return "unknown envelope error";
}

Error to_error(const EnvelopeError& error) { return Error(error.text(), ErrorKind::invalid_data); }

namespace {

// Both limits are inclusive: 28 bytes is a valid envelope with an empty payload, and 1472 is the
// largest accepted.
Outcome<void, EnvelopeError> check_length(std::size_t length) {
    if (length > k_max_datagram_len) return EnvelopeError{EnvelopeError::Kind::too_long};
    if (length < k_envelope_header_len) return EnvelopeError{EnvelopeError::Kind::too_short};
    return {};
}

bool all_zero(const MacBytes& bytes) {
    for (u8 b : bytes)
        if (b != 0) return false;
    return true;
}

Outcome<void, EnvelopeError> check_kind_rules(const EnvelopeHeader& h, u8 kind_byte) {
    using K = EnvelopeError::Kind;
    // Masking off the lane matters: lane 2 with counter 0 is 0x0200000000000000, which is non-zero
    // as a whole but still has no valid counter.
    const bool counter_zero = sequence_counter(h.sequence) == 0;
    switch (h.kind) {
        case EnvelopeKind::to_agent:
        case EnvelopeKind::from_agent:
            if (h.entry_pop != 0) return EnvelopeError{K::pop_on_non_mesh, kind_byte};
            if (h.session_id == 0) return EnvelopeError{K::data_without_session, kind_byte};
            if (counter_zero) return EnvelopeError{K::counter_zero, kind_byte};
            return {};
        case EnvelopeKind::control:
            if (h.entry_pop != 0) return EnvelopeError{K::pop_on_non_mesh, kind_byte};
            // The session id decides which control rules apply. With a session, the counter must
            // be non-zero; without one, the whole sequence, lane byte included, and the MAC must
            // be zero.
            if (h.session_id != 0) {
                if (counter_zero) return EnvelopeError{K::counter_zero, kind_byte};
            } else if (h.sequence != 0 || !all_zero(h.mac)) {
                return EnvelopeError{K::seq_or_mac_on_unauthenticated};
            }
            return {};
        case EnvelopeKind::mesh:
            if (h.entry_pop == 0) return EnvelopeError{K::mesh_without_pop};
            if (h.session_id == 0) return EnvelopeError{K::data_without_session, kind_byte};
            if (counter_zero) return EnvelopeError{K::counter_zero, kind_byte};
            return {};
    }
    return EnvelopeError{K::unknown_kind, kind_byte};
}

}  // namespace

Outcome<Envelope, EnvelopeError> decode_envelope(ByteView datagram) {
    // An error returns from here at once. Past this point at least 28 bytes are present, which
    // covers all the fixed-width reads below.
    VK_TRY(check_length(datagram.size()));
    wire::Reader in(datagram);
    Envelope envelope;
    EnvelopeHeader& h = envelope.header;
    h.version = in.take_u8();
    if (h.version != k_envelope_version) return EnvelopeError{EnvelopeError::Kind::bad_version, h.version};
    const u8 kind_byte = in.take_u8();
    // The range test comes before the cast, so h.kind always holds a named enumerator; it relies
    // on the kinds being contiguous from 1 to 4.
    if (kind_byte < 1 || kind_byte > 4) return EnvelopeError{EnvelopeError::Kind::unknown_kind, kind_byte};
    h.kind = static_cast<EnvelopeKind>(kind_byte);
    h.entry_pop = in.take_u16();
    h.session_id = in.take_u64();
    h.sequence = in.take_u64();
    h.mac = in.take_array<k_mac_len>();
    VK_TRY(check_kind_rules(h, kind_byte));
    // The reads above take 1 + 1 + 2 + 8 + 8 + 8 = 28 bytes, so what remains is exactly the
    // payload, possibly empty.
    envelope.payload = in.take_rest();
    return envelope;
}

Outcome<std::size_t, EncodeError> encode_envelope(const EnvelopeHeader& header, ByteView payload,
                                                  MutableByteView out) {
    // The payload limit is 1472 - 28 = 1444 bytes. Testing it first keeps the sum below from
    // overflowing and reports too_long even when the buffer is too small as well.
    if (payload.size() > k_max_payload_len) return EncodeError::too_long();
    const std::size_t length = k_envelope_header_len + payload.size();
    if (out.size() < length) return EncodeError::buffer_too_small(length);
    wire::Writer w(out);
    w.put_u8(header.version);
    w.put_u8(static_cast<u8>(header.kind));
    w.put_u16(header.entry_pop);
    w.put_u64(header.session_id);
    w.put_u64(header.sequence);
    w.put_bytes(header.mac);
    w.put_bytes(payload);
    return length;
}

Outcome<u64, EnvelopeError> envelope_mac(MacKeyView key, ByteView envelope) {
    VK_TRY(check_length(envelope.size()));
    // Since the MAC field counts as zero, the result is the same before and after sealing, and
    // verification can hash the received bytes without a cleared copy.
    return siphash24_zeroing(key, envelope, k_mac_offset);
}

namespace {

void store_le64(u8* out, u64 value) {
    // Shifts give the same bytes on any host: 0x0102030405060708 is stored as 08 first and 01
    // last.
    for (std::size_t i = 0; i < 8; ++i) out[i] = static_cast<u8>(value >> (8 * i));
}

}  // namespace

Outcome<void, EnvelopeError> seal_envelope(MacKeyView key, MutableByteView envelope) {
    const u64 mac = VK_TRY(envelope_mac(key, envelope));
    // In bounds because envelope_mac has already refused anything shorter than 28 bytes.
    store_le64(envelope.data() + k_mac_offset, mac);
    return {};
}

Outcome<MacCheck, EnvelopeError> verify_envelope_mac(MacKeyView key, ByteView envelope) {
    const u64 mac = VK_TRY(envelope_mac(key, envelope));
    MacBytes expected;
    store_le64(expected.data(), mac);
    // A wrong MAC is a successful Outcome holding mismatch; only a bad length is an error. Callers
    // must therefore look at the MacCheck value as well.
    return constant_time_equal(expected, envelope.subspan(k_mac_offset, k_mac_len)) ? MacCheck::match
                                                                                    : MacCheck::mismatch;
}

}  // namespace veskaloom::proto
