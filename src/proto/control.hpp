#pragma once
// Control messages and the control envelopes that carry them.
//
// A control envelope (kind Control) carries one message: a type byte, then a body whose layout
// the type fixes. Offsets below count from the type byte; integers are big-endian.
//
//   type  message               auth  body after the type byte
//   1     handshake initiation  U     u32 sender index, Noise message (1+ bytes)
//   2     handshake reply       U     u32 sender index (echoed), Noise message (1+ bytes)
//   3     keepalive             A     u8 flags (bit 0 active), u64 epoch, u64 send time us,
//                                     u32 srtt us, u16 loss permille, then TLV items:
//                                     1 = u16 inner MTU, 2 = u32 RTT variation us
//   4     keepalive echo        A     u64 send time us, u8 flags (bit 0 draining, bit 1 kept),
//                                     4-byte reflexive IPv4, u16 reflexive port, u64 session-info id
//   5     page request          A     u16 page index
//   6     session info page     A     see session_info.hpp
//   7     MTU probe             A     u32 probe id, u16 size, zero bytes so the datagram is `size` long
//   8     MTU probe ack         A     u32 probe id, u16 size
//   9     close                 A     u8 reason (CloseReason)
//   10    ping                  U     u64 token, 3+ bytes of padding
//   11    pong                  U     u64 token, u16 PoP id, u8 flags (bit 0 kept)
//   12    error                 U     u8 code; code 1: u32 VersionSet; others: opaque detail
//   14    TLV list              A     see tlv.hpp
//   15    player report part    A     u32 report sequence, u8 part index, u8 part count (1..8),
//                                     u16 flags (bit 0 kept), record array of PlayerSamples (<= 31)
//   32-63 mesh                  A     opaque
//
// "A" messages need a session, a sequence and a MAC; "U" messages travel with all three zero.
// Decoded messages point into the datagram: nothing on the decode path allocates.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "base/ipv4.hpp"
#include "base/outcome.hpp"
#include "proto/envelope.hpp"
#include "proto/errors.hpp"
#include "proto/records.hpp"
#include "proto/session_info.hpp"
#include "proto/tlv.hpp"

namespace veskaloom::proto {

namespace message_type {
inline constexpr u8 handshake_initiation = 1;
inline constexpr u8 handshake_reply = 2;
inline constexpr u8 keepalive = 3;
inline constexpr u8 keepalive_echo = 4;
inline constexpr u8 page_request = 5;
inline constexpr u8 session_info_page = 6;
inline constexpr u8 mtu_probe = 7;
inline constexpr u8 mtu_probe_ack = 8;
inline constexpr u8 close = 9;
inline constexpr u8 ping = 10;
inline constexpr u8 pong = 11;
inline constexpr u8 error = 12;
inline constexpr u8 tlv_list = 14;
inline constexpr u8 player_report_part = 15;
inline constexpr u8 first_mesh = 32;
inline constexpr u8 last_mesh = 63;
}  // namespace message_type

// The largest body a control envelope holds, type byte included.
inline constexpr std::size_t k_max_body_len = k_max_payload_len;

inline constexpr u16 k_min_mtu_probe_size = 35;
inline constexpr u16 k_max_mtu_probe_size = static_cast<u16>(k_max_datagram_len);
inline constexpr std::size_t k_min_ping_padding = 3;
inline constexpr std::size_t k_max_player_samples_per_part = 31;
inline constexpr u8 k_max_player_report_parts = 8;

// Envelope versions a side speaks: bit v set = version v.
struct VersionSet {
    u32 bits = 0;

    bool contains(u8 version) const { return version < 32 && (bits >> version & 1) != 0; }
    bool empty() const { return bits == 0; }
    std::string debug_text() const;  // "VersionSet(2)"
    bool operator==(const VersionSet&) const = default;
};

// Why a session was closed. Values outside the named ones are carried raw ("Other").
enum class CloseReason : u8 {
    unspecified = 0,
    shutdown = 1,
    replaced = 2,
    deselected = 3,
    draining = 4,
    suspended = 5,
};

// "Unspecified", "Shutdown", ..., "Other(9)"
std::string debug_text(CloseReason reason);

struct HandshakeInitiationMsg {
    u32 sender_index = 0;
    ByteView noise;
};

struct HandshakeReplyMsg {
    u32 sender_index = 0;
    ByteView noise;
};

struct Keepalive {
    bool active = false;   // this link is the agent's active link
    u64 epoch = 0;         // the link manager's epoch
    u64 send_time_us = 0;  // echoed back by the PoP
    u32 srtt_us = 0;       // 0 while unknown
    u16 loss_permille = 0;
    std::optional<u16> inner_mtu;  // item 1, while a new inner MTU is announced
    std::optional<u32> rttvar_us;  // item 2, once measured
    bool operator==(const Keepalive&) const = default;
};

struct KeepaliveEcho {
    u64 send_time_us = 0;
    bool draining = false;     // flag bit 0
    bool second_flag = false;  // flag bit 1: kept, not acted on
    Ipv4Endpoint reflexive;    // the agent's address and port as the PoP sees them
    u64 session_info_id = 0;   // the PoP's current session info
    bool operator==(const KeepaliveEcho&) const = default;
};

struct PageRequest {
    u16 page_index = 0;
    bool operator==(const PageRequest&) const = default;
};

struct MtuProbe {
    u32 probe_id = 0;
    u16 size = 0;  // the whole datagram's size, 35..1472
    bool operator==(const MtuProbe&) const = default;
};

struct MtuProbeAck {
    u32 probe_id = 0;
    u16 size = 0;
    bool operator==(const MtuProbeAck&) const = default;
};

struct Close {
    CloseReason reason = CloseReason::unspecified;
    bool operator==(const Close&) const = default;
};

struct Ping {
    u64 token = 0;
    std::size_t padding_len = k_min_ping_padding;  // zero bytes; the content is not checked on receipt
    bool operator==(const Ping&) const = default;
};

struct Pong {
    u64 token = 0;
    u16 pop_id = 0;
    bool flagged = false;  // flag bit 0
    bool operator==(const Pong&) const = default;
};

// Error message (type 12): code 1 names the envelope versions the PoP speaks; every other code
// carries opaque detail bytes.
struct ErrorMsg {
    static constexpr u8 k_unsupported_version_code = 1;

    struct UnsupportedVersion {
        VersionSet pop_versions;  // bit 0 is cleared on receipt
    };
    struct Other {
        u8 code = 0;
        ByteView detail;
    };

    std::variant<UnsupportedVersion, Other> value;
};

struct PlayerReportPart {
    u32 report_sequence = 0;
    u8 part_index = 0;
    u8 part_count = 1;
    bool forwarded = false;  // flag bit 0, passed on with the part
    RecordList<PlayerSample> samples;
};

// Types 32..63; the type byte is kept with the message.
struct MeshMessage {
    u8 type = message_type::first_mesh;
    ByteView payload;
};

using Message = std::variant<HandshakeInitiationMsg, HandshakeReplyMsg, Keepalive, KeepaliveEcho, PageRequest,
                             SessionInfoPage, MtuProbe, MtuProbeAck, Close, Ping, Pong, ErrorMsg, TlvList,
                             PlayerReportPart, MeshMessage>;

// The wire type byte of a message.
u8 wire_type(const Message& message);
// Whether a wire type needs a session, a sequence and a MAC.
bool is_authenticated_type(u8 type);
inline bool is_authenticated(const Message& message) { return is_authenticated_type(wire_type(message)); }

// Decodes one body (type byte first). Variable parts point into `body`.
Outcome<Message, DecodeError> decode_message(ByteView body);
// Body length in bytes, type byte included.
std::size_t message_encoded_len(const Message& message);
// Encodes one body into `out`; returns its length. Bodies of 1445 bytes or more are refused.
Outcome<std::size_t, EncodeError> encode_message(const Message& message, MutableByteView out);

// Why decode_control_packet refused a datagram.
struct ControlPacketError {
    enum class Kind : u8 {
        envelope,        // "envelope: {}"
        not_control,     // "not a control packet: {}" with the kind's debug name
        body,            // "control body: {}"
        class_mismatch,  // "authentication class does not match session"
    };

    Kind kind;
    EnvelopeError envelope{EnvelopeError::Kind::too_short};  // kind envelope
    EnvelopeKind other_kind = EnvelopeKind::control;         // kind not_control
    DecodeError body = DecodeError::truncated();             // kind body

    static ControlPacketError of_envelope(const EnvelopeError& error) { return {Kind::envelope, error}; }
    static ControlPacketError not_control(EnvelopeKind kind) {
        ControlPacketError error{Kind::not_control};
        error.other_kind = kind;
        return error;
    }
    static ControlPacketError of_body(const DecodeError& error) {
        ControlPacketError result{Kind::body};
        result.body = error;
        return result;
    }
    static ControlPacketError class_mismatch() { return {Kind::class_mismatch}; }

    std::string text() const;
};

Error to_error(const ControlPacketError& error);

// A decoded control envelope. The MAC is not checked here: the holder of the session key
// calls verify_envelope_mac.
struct ControlPacket {
    u64 session_id = 0;  // 0 when unauthenticated
    u64 sequence = 0;
    MacBytes mac{};
    Message message;
};

// Builds and seals an authenticated control envelope (01 04 00 00, session id, sequence, MAC);
// returns its length.
Outcome<std::size_t, EncodeError> encode_authenticated_control(const Message& message, u64 session_id,
                                                               u64 sequence, MacKeyView key,
                                                               MutableByteView out);
// Builds an unauthenticated control envelope (01 04 and 26 zero bytes); returns its length.
Outcome<std::size_t, EncodeError> encode_unauthenticated_control(const Message& message, MutableByteView out);

// Envelope checks, then the body, then the class rule: authenticated messages need a session,
// unauthenticated ones must have none.
Outcome<ControlPacket, ControlPacketError> decode_control_packet(ByteView datagram);

// Reads an error message from a version-1 control envelope without a session that
// decode_envelope may have refused (any length from 28 up; entry PoP, sequence and MAC are
// ignored), so that a PoP that does not take our envelopes can still say which versions it speaks.
Outcome<ErrorMsg, DecodeError> decode_error_envelope(ByteView datagram);

}  // namespace veskaloom::proto
