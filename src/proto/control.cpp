/*
 * Turns control messages into bytes and back, either as a bare body that starts with a type byte
 * or as a whole datagram with an envelope header in front. On the way in, decode_control_packet
 * opens the envelope, decode_message picks a decoder by the type byte, and the class rule comes
 * last, once the type is known. On the way out, the two envelope encoders check the class first,
 * then encode_control writes the header and has encode_message fill in the body. The functions
 * share no state, and decoded messages hold views, so the datagram has to outlive them.
 */
#include "proto/control.hpp"

#include <fmt/format.h>

#include "base/overloaded.hpp"
#include "proto/record_array.hpp"
#include "proto/wire.hpp"

namespace veskaloom::proto {

// Prints the raw mask in decimal, not a list of versions: version 1 alone shows 2, and versions 1
// and 2 together show 6.
std::string VersionSet::debug_text() const { return fmt::format("VersionSet({})", bits); }

// There is no default case because a CloseReason can hold an unnamed value: decode_message casts
// the received byte as it is, and such values reach the last return.
std::string debug_text(CloseReason reason) {
    switch (reason) {
        case CloseReason::unspecified: return "Unspecified";
        case CloseReason::shutdown: return "Shutdown";
        case CloseReason::replaced: return "Replaced";
        case CloseReason::deselected: return "Deselected";
        case CloseReason::draining: return "Draining";
        case CloseReason::suspended: return "Suspended";
    }
    return fmt::format("Other({})", static_cast<unsigned>(reason));
}

namespace {

// The decoders test these flag bits and ignore the others, so an unknown bit does not make a
// message fail. The encoders write the other bits as zero.
constexpr u8 k_keepalive_active = 1 << 0;
constexpr u8 k_echo_draining = 1 << 0;
constexpr u8 k_echo_second_flag = 1 << 1;
constexpr u8 k_pong_flagged = 1 << 0;
constexpr u16 k_report_forwarded = 1 << 0;

constexpr u8 k_keepalive_mtu_item = 1;
constexpr u8 k_keepalive_rttvar_item = 2;
// Type byte 1, flags 1, epoch 8, send time 8, srtt 4 and loss 2 make 24; the TLV items start right
// after.
constexpr std::size_t k_keepalive_fixed_len = 24;
// Type byte 1, send time 8, flags 1, address 4, port 2 and session-info id 8.
constexpr std::size_t k_echo_len = 24;
constexpr std::size_t k_report_header_len = 9;  // before the sample array
// Leaves 65535 bytes of padding after the type byte and the token. The encoder stops far earlier,
// at k_max_body_len.
constexpr std::size_t k_max_ping_body_len = 65544;

// The top three bits must be 001, which leaves 0x20 to 0x3f, that is 32 to 63. 0x2a & 0xe0 is 0x20
// and passes; 0x40 & 0xe0 is 0x40 and fails.
bool is_mesh_type(u8 type) { return (type & 0xe0) == 0x20; }

// Both handshake messages have the same layout, so `initiation` just picks the type of the result.
// The least size of 6 is the type byte, the index and one Noise byte, which makes an empty Noise
// message count as truncated.
Outcome<Message, DecodeError> decode_handshake(ByteView body, bool initiation) {
    if (body.size() < 6) return DecodeError::truncated();
    wire::Reader in(body.subspan(1));
    const u32 index = in.take_u32();
    const ByteView noise = in.take_rest();
    if (initiation) return Message{HandshakeInitiationMsg{index, noise}};
    return Message{HandshakeReplyMsg{index, noise}};
}

// Reads the fixed fields, then walks the optional items to the end. inner_mtu and rttvar_us stay
// empty unless their item is present, so a caller can tell an absent value from zero.
Outcome<Message, DecodeError> decode_keepalive(ByteView body) {
    if (body.size() < k_keepalive_fixed_len) return DecodeError::truncated();
    wire::Reader in(body.subspan(1));
    Keepalive k;
    k.active = (in.take_u8() & k_keepalive_active) != 0;
    k.epoch = in.take_u64();
    k.send_time_us = in.take_u64();
    k.srtt_us = in.take_u32();
    k.loss_permille = in.take_u16();
    TlvReader items(in.take_rest());
    TlvTypesSeen seen;
    while (!items.at_end()) {
        const TlvItem item = VK_TRY(items.next());
        // Unknown item types are skipped before the duplicate check, so a keepalive with extra
        // well-formed items, even repeated ones, is still accepted.
        if (item.type != k_keepalive_mtu_item && item.type != k_keepalive_rttvar_item) continue;
        if (!seen.insert(item.type)) return DecodeError::duplicate_field_tag(item.type);
        // The value may be longer than this: an MTU item with a 4-byte value passes, and its first
        // two bytes are read.
        const std::size_t needed = item.type == k_keepalive_mtu_item ? 2 : 4;
        if (item.value.size() < needed) return DecodeError::invalid_field("TLV value too short");
        if (item.type == k_keepalive_mtu_item)
            k.inner_mtu = load_be16(item.value.data());
        else
            k.rttvar_us = load_be32(item.value.data());
    }
    return Message{k};
}

// The fields must be taken in wire order, since the reader moves forward with each take. Bytes
// after the first 24 stay unread, so a longer echo still decodes.
Outcome<Message, DecodeError> decode_keepalive_echo(ByteView body) {
    if (body.size() < k_echo_len) return DecodeError::truncated();
    wire::Reader in(body.subspan(1));
    KeepaliveEcho e;
    e.send_time_us = in.take_u64();
    const u8 flags = in.take_u8();
    e.draining = (flags & k_echo_draining) != 0;
    e.second_flag = (flags & k_echo_second_flag) != 0;
    e.reflexive.address = in.take_ipv4();
    e.reflexive.port = in.take_u16();
    e.session_info_id = in.take_u64();
    return Message{e};
}

// The body excludes the envelope header, so the header length is added back before comparing: a
// size field of 1400 needs a body of 1372 bytes, and 1371 is refused. The padding content is not
// looked at.
Outcome<Message, DecodeError> decode_mtu_probe(ByteView body) {
    if (body.size() < 7) return DecodeError::truncated();
    wire::Reader in(body.subspan(1));
    MtuProbe probe;
    probe.probe_id = in.take_u32();
    probe.size = in.take_u16();
    // The probe must fill a datagram of exactly its size.
    if (probe.size < k_min_mtu_probe_size || probe.size > k_max_mtu_probe_size ||
        probe.size != body.size() + k_envelope_header_len)
        return DecodeError::invalid_field("MTU probe size");
    return Message{probe};
}

// The token ends at byte 9 and the rest counts as padding. A body of 9 to 11 bytes is reported as
// too little padding rather than as truncated; 12 is the smallest that passes and gives a
// padding_len of 3.
Outcome<Message, DecodeError> decode_ping(ByteView body) {
    if (body.size() < 9) return DecodeError::truncated();
    if (body.size() < 9 + k_min_ping_padding) return DecodeError::invalid_field("ping padding too short");
    if (body.size() > k_max_ping_body_len) return DecodeError::invalid_field("ping too long");
    return Message{Ping{load_be64(body.data() + 1), body.size() - 9}};
}

// Needs 1 + 8 + 2 + 1 = 12 bytes and leaves anything beyond them unread.
Outcome<Message, DecodeError> decode_pong(ByteView body) {
    if (body.size() < 12) return DecodeError::truncated();
    wire::Reader in(body.subspan(1));
    Pong pong;
    pong.token = in.take_u64();
    pong.pop_id = in.take_u16();
    pong.flagged = (in.take_u8() & k_pong_flagged) != 0;
    return Message{pong};
}

// `body` still has the type byte at index 0, so the code is at 1 and the version mask or the
// detail starts at 2. The detail of other codes may be empty.
Outcome<ErrorMsg, DecodeError> decode_error_body(ByteView body) {
    if (body.size() < 2) return DecodeError::truncated();
    const u8 code = body[1];
    if (code != ErrorMsg::k_unsupported_version_code) return ErrorMsg{ErrorMsg::Other{code, body.subspan(2)}};
    if (body.size() < 6) return DecodeError::truncated();
    // Version 0 does not exist; a set naming it is read without it.
    const VersionSet versions{load_be32(body.data() + 2) & ~u32{1}};
    // A received mask of 7 ends up as 6, and a mask of 1 as an empty set, which is passed on
    // without an error.
    return ErrorMsg{ErrorMsg::UnsupportedVersion{versions}};
}

// The sample array is read before the part numbers are judged, so a broken array is the error
// reported when both are wrong. part_index counts from zero: with a part_count of 3, indexes 0 to
// 2 pass and 3 is refused.
Outcome<Message, DecodeError> decode_player_report_part(ByteView body) {
    if (body.size() < k_report_header_len) return DecodeError::truncated();
    wire::Reader in(body.subspan(1));
    PlayerReportPart part;
    part.report_sequence = in.take_u32();
    part.part_index = in.take_u8();
    part.part_count = in.take_u8();
    part.forwarded = (in.take_u16() & k_report_forwarded) != 0;
    part.samples = VK_TRY(wire::read_record_array<PlayerSample>(in));
    if (part.part_count == 0 || part.part_count > k_max_player_report_parts ||
        part.part_index >= part.part_count)
        return DecodeError::invalid_field("player report part out of range");
    if (part.samples.size() > k_max_player_samples_per_part)
        return DecodeError::invalid_field("too many player samples in one part");
    return Message{part};
}

// Decodes a body with a decoder of one message type and gives the value as a Message.
template <typename Decode>
Outcome<Message, DecodeError> decode_as_message(Decode decode, ByteView body) {
    // A failed decode returns its error from here. The caller decides where `body` starts:
    // decode_error_body wants the type byte included, while the page and TLV decoders start after
    // it.
    auto value = VK_TRY(decode(body));
    return Message{std::move(value)};
}

}  // namespace

// The encoders and decode_control_packet all take a message's class from here. Types without a
// case, such as 13 or 64, count as unauthenticated, but decode_message refuses them before the
// class matters. A new authenticated type has to be added here, or encode_authenticated_control
// refuses it.
bool is_authenticated_type(u8 type) {
    switch (type) {
        case message_type::keepalive:
        case message_type::keepalive_echo:
        case message_type::page_request:
        case message_type::session_info_page:
        case message_type::mtu_probe:
        case message_type::mtu_probe_ack:
        case message_type::close:
        case message_type::tlv_list:
        case message_type::player_report_part: return true;
        default: return is_mesh_type(type);
    }
}

// There is no catch-all lambda, so a type added to the variant does not compile until it gets its
// byte here. A MeshMessage supplies its own byte, and put_body tests its range.
u8 wire_type(const Message& message) {
    return std::visit(Overloaded{
                          [](const HandshakeInitiationMsg&) { return message_type::handshake_initiation; },
                          [](const HandshakeReplyMsg&) { return message_type::handshake_reply; },
                          [](const Keepalive&) { return message_type::keepalive; },
                          [](const KeepaliveEcho&) { return message_type::keepalive_echo; },
                          [](const PageRequest&) { return message_type::page_request; },
                          [](const SessionInfoPage&) { return message_type::session_info_page; },
                          [](const MtuProbe&) { return message_type::mtu_probe; },
                          [](const MtuProbeAck&) { return message_type::mtu_probe_ack; },
                          [](const Close&) { return message_type::close; },
                          [](const Ping&) { return message_type::ping; },
                          [](const Pong&) { return message_type::pong; },
                          [](const ErrorMsg&) { return message_type::error; },
                          [](const TlvList&) { return message_type::tlv_list; },
                          [](const PlayerReportPart&) { return message_type::player_report_part; },
                          [](const MeshMessage& m) { return m.type; },
                      },
                      message);
}

Outcome<Message, DecodeError> decode_message(ByteView body) {
    if (body.empty()) return DecodeError::truncated();
    const u8 type = body[0];
    // Mesh types are a range that the switch does not list, so they are taken out first. Their
    // payload may be empty.
    if (is_mesh_type(type)) return Message{MeshMessage{type, body.subspan(1)}};
    switch (type) {
        case message_type::handshake_initiation: return decode_handshake(body, true);
        case message_type::handshake_reply: return decode_handshake(body, false);
        case message_type::keepalive: return decode_keepalive(body);
        case message_type::keepalive_echo: return decode_keepalive_echo(body);
        // The short fixed messages are decoded in place. Longer bodies pass, and the extra bytes
        // are ignored.
        case message_type::page_request:
            if (body.size() < 3) return DecodeError::truncated();
            return Message{PageRequest{load_be16(body.data() + 1)}};
        case message_type::session_info_page:
            return decode_as_message(decode_session_info_page, body.subspan(1));
        case message_type::mtu_probe: return decode_mtu_probe(body);
        case message_type::mtu_probe_ack:
            if (body.size() < 7) return DecodeError::truncated();
            return Message{MtuProbeAck{load_be32(body.data() + 1), load_be16(body.data() + 5)}};
        case message_type::close:
            if (body.size() < 2) return DecodeError::truncated();
            return Message{Close{static_cast<CloseReason>(body[1])}};
        case message_type::ping: return decode_ping(body);
        case message_type::pong: return decode_pong(body);
        case message_type::error: return decode_as_message(decode_error_body, body);
        case message_type::tlv_list: return decode_as_message(decode_tlvs, body.subspan(1));
        case message_type::player_report_part: return decode_player_report_part(body);
        default: return DecodeError::unknown_message_type(type);
    }
}

// Must equal the type byte plus what put_body writes, because encode_message returns this number
// and does not count the bytes written; a layout change in one needs the same change in the other.
// Validity is not judged here. The lambdas must share one return type, hence the explicit size_t
// on those that return a plain constant.
std::size_t message_encoded_len(const Message& message) {
    return std::visit(
        Overloaded{
            [](const HandshakeInitiationMsg& m) { return 5 + m.noise.size(); },
            [](const HandshakeReplyMsg& m) { return 5 + m.noise.size(); },
            [](const Keepalive& m) {
                // An item costs 3 bytes of type and length plus its value. With both present the
                // body is 24 + 5 + 7 = 36 bytes.
                return k_keepalive_fixed_len + (m.inner_mtu ? 5 : 0) + (m.rttvar_us ? 7 : 0);
            },
            [](const KeepaliveEcho&) { return k_echo_len; },
            [](const PageRequest&) -> std::size_t { return 3; },
            [](const SessionInfoPage& m) { return 1 + session_info_page_encoded_len(m); },
            // A probe below the minimum size is refused by the encoder; count its fixed part.
            [](const MtuProbe& m) -> std::size_t {
                // The size includes the envelope header, which is not part of the body: 1472 gives
                // 1444. Subtracting from a size under 28 would wrap to a huge length, and
                // encode_message would report too_long instead of the bad size.
                return m.size >= k_min_mtu_probe_size ? m.size - k_envelope_header_len : 7;
            },
            [](const MtuProbeAck&) -> std::size_t { return 7; },
            [](const Close&) -> std::size_t { return 2; },
            [](const Ping& m) { return 9 + m.padding_len; },
            [](const Pong&) -> std::size_t { return 12; },
            [](const ErrorMsg& m) {
                if (const auto* other = std::get_if<ErrorMsg::Other>(&m.value))
                    return 2 + other->detail.size();
                return std::size_t{6};
            },
            [](const TlvList& m) { return 1 + tlvs_encoded_len(m); },
            [](const PlayerReportPart& m) { return k_report_header_len + record_array_len(m.samples); },
            [](const MeshMessage& m) { return 1 + m.payload.size(); },
        },
        message);
}

namespace {

// An empty Noise message would give a 5-byte body, which decode_handshake refuses as truncated, so
// it is stopped here.
Outcome<void, EncodeError> put_handshake(wire::Writer& w, u32 sender_index, ByteView noise) {
    if (noise.empty()) return EncodeError::invalid_field("empty Noise message");
    w.put_u32(sender_index);
    w.put_bytes(noise);
    return {};
}

// Writes what follows the type byte, which encode_message has already put. Field order and widths
// have to mirror the decoders. After an error the output buffer may be partly written and must not
// be sent.
Outcome<void, EncodeError> put_body(wire::Writer& w, const Message& message) {
    return std::visit(
        Overloaded{
            [&](const HandshakeInitiationMsg& m) { return put_handshake(w, m.sender_index, m.noise); },
            [&](const HandshakeReplyMsg& m) { return put_handshake(w, m.sender_index, m.noise); },
            [&](const Keepalive& m) -> Outcome<void, EncodeError> {
                w.put_u8(m.active ? k_keepalive_active : 0);
                w.put_u64(m.epoch);
                w.put_u64(m.send_time_us);
                w.put_u32(m.srtt_us);
                w.put_u16(m.loss_permille);
                // An item is written when its optional is set, so a value of 0 is still sent. The
                // u16 after the item type is the value's length in bytes.
                if (m.inner_mtu) {
                    w.put_u8(k_keepalive_mtu_item);
                    w.put_u16(2);
                    w.put_u16(*m.inner_mtu);
                }
                if (m.rttvar_us) {
                    w.put_u8(k_keepalive_rttvar_item);
                    w.put_u16(4);
                    w.put_u32(*m.rttvar_us);
                }
                return {};
            },
            [&](const KeepaliveEcho& m) -> Outcome<void, EncodeError> {
                w.put_u64(m.send_time_us);
                w.put_u8(static_cast<u8>((m.draining ? k_echo_draining : 0) |
                                         (m.second_flag ? k_echo_second_flag : 0)));
                w.put_ipv4(m.reflexive.address);
                w.put_u16(m.reflexive.port);
                w.put_u64(m.session_info_id);
                return {};
            },
            [&](const PageRequest& m) -> Outcome<void, EncodeError> {
                w.put_u16(m.page_index);
                return {};
            },
            [&](const SessionInfoPage& m) -> Outcome<void, EncodeError> {
                // The page encoder fills the reserved span in place. The span's length comes from
                // the same function that message_encoded_len uses, which keeps the two in step.
                VK_TRY(encode_session_info_page(m, w.reserve(session_info_page_encoded_len(m))));
                return {};
            },
            [&](const MtuProbe& m) -> Outcome<void, EncodeError> {
                if (m.size < k_min_mtu_probe_size || m.size > k_max_mtu_probe_size)
                    return EncodeError::invalid_field("MTU probe size");
                w.put_u32(m.probe_id);
                w.put_u16(m.size);
                // The 35 is the envelope header plus the 7 fixed body bytes, so the zeros bring
                // the datagram to exactly `size`: for 1400, 28 + 7 + 1365.
                w.put_zeros(m.size - k_min_mtu_probe_size);
                return {};
            },
            [&](const MtuProbeAck& m) -> Outcome<void, EncodeError> {
                w.put_u32(m.probe_id);
                w.put_u16(m.size);
                return {};
            },
            [&](const Close& m) -> Outcome<void, EncodeError> {
                w.put_u8(static_cast<u8>(m.reason));
                return {};
            },
            [&](const Ping& m) -> Outcome<void, EncodeError> {
                // message_encoded_len does not test this, so short padding gets through the length
                // checks and is refused here, matching the 12-byte minimum in decode_ping.
                if (m.padding_len < k_min_ping_padding)
                    return EncodeError::invalid_field("ping padding too short");
                w.put_u64(m.token);
                w.put_zeros(m.padding_len);
                return {};
            },
            [&](const Pong& m) -> Outcome<void, EncodeError> {
                w.put_u64(m.token);
                w.put_u16(m.pop_id);
                w.put_u8(m.flagged ? k_pong_flagged : 0);
                return {};
            },
            [&](const ErrorMsg& m) -> Outcome<void, EncodeError> {
                if (const auto* unsupported = std::get_if<ErrorMsg::UnsupportedVersion>(&m.value)) {
                    w.put_u8(ErrorMsg::k_unsupported_version_code);
                    w.put_u32(unsupported->pop_versions.bits);
                    return {};
                }
                const auto& other = std::get<ErrorMsg::Other>(m.value);
                // Under code 1 the receiver would read the first four detail bytes as a version
                // mask.
                if (other.code == ErrorMsg::k_unsupported_version_code)
                    return EncodeError::invalid_field("use ErrorMsg::UnsupportedVersion");
                w.put_u8(other.code);
                w.put_bytes(other.detail);
                return {};
            },
            [&](const TlvList& m) -> Outcome<void, EncodeError> {
                VK_TRY(encode_tlvs(m, w.reserve(tlvs_encoded_len(m))));
                return {};
            },
            [&](const PlayerReportPart& m) -> Outcome<void, EncodeError> {
                w.put_u32(m.report_sequence);
                w.put_u8(m.part_index);
                w.put_u8(m.part_count);
                w.put_u16(m.forwarded ? k_report_forwarded : 0);
                return wire::write_record_array(w, m.samples);
            },
            [&](const MeshMessage& m) -> Outcome<void, EncodeError> {
                // The type byte comes from the message itself: a value such as 3 would go out as a
                // keepalive and be decoded as one.
                if (!is_mesh_type(m.type)) return EncodeError::invalid_field("mesh type out of range");
                w.put_bytes(m.payload);
                return {};
            },
        },
        message);
}

}  // namespace

Outcome<std::size_t, EncodeError> encode_message(const Message& message, MutableByteView out) {
    const std::size_t length = message_encoded_len(message);
    // Both limits are checked before the first write. too_long comes first because a larger buffer
    // would not help; buffer_too_small carries the length to retry with.
    if (length > k_max_body_len) return EncodeError::too_long();
    if (out.size() < length) return EncodeError::buffer_too_small(length);
    wire::Writer w(out);
    w.put_u8(wire_type(message));
    VK_TRY(put_body(w, message));
    return length;
}

std::string ControlPacketError::text() const {
    switch (kind) {
        case Kind::envelope: return "envelope: " + envelope.text();
        case Kind::not_control: return fmt::format("not a control packet: {}", debug_name(other_kind));
        case Kind::body: return "control body: " + body.text();
        case Kind::class_mismatch: return "authentication class does not match session";
    }
    // Reached only if `kind` holds a value outside its enumerators.
    return "unknown control packet error";
}

// The envelope and body cases convert the inner error and add the layer as context. The default
// covers not_control and class_mismatch, which have no inner error to convert.
Error to_error(const ControlPacketError& error) {
    switch (error.kind) {
        case ControlPacketError::Kind::envelope: return to_error(error.envelope).context("envelope");
        case ControlPacketError::Kind::body: return to_error(error.body).context("control body");
        default: return Error(error.text(), ErrorKind::invalid_data);
    }
}

namespace {

// Serves both classes and leaves the MAC zero; for an authenticated message the caller seals
// afterwards. The caller must already have matched the message's class to session_id.
Outcome<std::size_t, EncodeError> encode_control(const Message& message, u64 session_id, u64 sequence,
                                                 MutableByteView out) {
    // Measured with the header, so that buffer_too_small names the whole datagram: a 24-byte
    // keepalive needs 52 bytes, where encode_message alone would ask for 24.
    const std::size_t length = k_envelope_header_len + message_encoded_len(message);
    if (length > k_max_datagram_len) return EncodeError::too_long();
    if (out.size() < length) return EncodeError::buffer_too_small(length);
    wire::Writer w(out);
    w.put_u8(k_envelope_version);
    w.put_u8(static_cast<u8>(EnvelopeKind::control));
    w.put_u16(0);
    w.put_u64(session_id);
    w.put_u64(sequence);
    // Holds the place of the MAC, so that the body starts at byte 28.
    w.put_zeros(k_mac_len);
    const std::size_t body = VK_TRY(encode_message(message, out.subspan(k_envelope_header_len)));
    return k_envelope_header_len + body;
}

}  // namespace

Outcome<std::size_t, EncodeError> encode_authenticated_control(const Message& message, u64 session_id,
                                                               u64 sequence, MacKeyView key,
                                                               MutableByteView out) {
    if (!is_authenticated(message)) return EncodeError::invalid_field("message is not MAC-authenticated");
    // decode_control_packet would turn such a packet away as class_mismatch.
    if (session_id == 0) return EncodeError::invalid_field("session id zero");
    // The envelope must be complete before it is sealed. `out` may be larger than the packet, so
    // the seal is given just the first *length bytes.
    const auto length = encode_control(message, session_id, sequence, out);
    if (!length) return length;
    // The length is within 28..1472, so sealing cannot fail.
    (void)seal_envelope(key, out.first(*length));
    return length;
}

Outcome<std::size_t, EncodeError> encode_unauthenticated_control(const Message& message,
                                                                 MutableByteView out) {
    // With session id 0 an authenticated message would break the class rule on receipt.
    if (is_authenticated(message)) return EncodeError::invalid_field("message needs a session");
    return encode_control(message, 0, 0, out);
}

Outcome<ControlPacket, ControlPacketError> decode_control_packet(ByteView datagram) {
    const auto envelope = decode_envelope(datagram);
    if (!envelope) return ControlPacketError::of_envelope(envelope.error());
    const EnvelopeHeader& header = envelope->header;
    if (header.kind != EnvelopeKind::control) return ControlPacketError::not_control(header.kind);
    auto message = decode_message(envelope->payload);
    if (!message) return ControlPacketError::of_body(message.error());
    // Unequal means one of two faults: say, a keepalive with session id 0, or a ping with a
    // nonzero one. The body has to be decoded first, because the class follows from the message
    // type.
    if (is_authenticated(*message) != (header.session_id != 0)) return ControlPacketError::class_mismatch();
    return ControlPacket{header.session_id, header.sequence, header.mac, std::move(*message)};
}

Outcome<ErrorMsg, DecodeError> decode_error_envelope(ByteView datagram) {
    // Guards the reads of bytes 0, 1 and 4 to 11 below. A bare 28-byte header passes, and
    // decode_message then reports the empty body as truncated.
    if (datagram.size() < k_envelope_header_len) return DecodeError::truncated();
    if (datagram[0] != k_envelope_version || datagram[1] != static_cast<u8>(EnvelopeKind::control) ||
        load_be64(datagram.data() + 4) != 0)
        return DecodeError::invalid_field("not a version-1 error envelope");
    const Message message = VK_TRY(decode_message(datagram.subspan(k_envelope_header_len)));
    const auto* error = std::get_if<ErrorMsg>(&message);
    if (error == nullptr) return DecodeError::invalid_field("not an error message");
    // Returns a copy, since `message` ends with this call; the detail bytes of an Other still lie
    // in `datagram`.
    return *error;
}

}  // namespace veskaloom::proto
