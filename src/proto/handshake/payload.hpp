#pragma once
// The payloads that travel encrypted inside the two handshake messages: a run of items (u8 type,
// u16 length, value), no count, no terminator; items of type 255 are padding and skipped.
//
// Initiation (agent to PoP), in this order:
//   1  12 bytes  TAI64N timestamp
//   2  4 bytes   VersionSet of the envelope versions the agent speaks
//   3  0..64     the agent's name, UTF-8
//   4  1 byte    role: 1 active, anything else standby
//   5  8 bytes   link epoch
//   6  4 bytes   reserved, 0 from the agent
//   255          zero padding, so that the payload is at least 127 bytes
//
// Reply (PoP to agent): item 1 is the status byte (0 accepted; 1 unknown agent; 2 suspended;
// 3 unsupported version; 4 draining; anything else refused for another reason). An acceptance
// carries 2 session id, 3 MAC key, 4 envelope version, and optionally 5 keepalive timing,
// 6 reflexive address, 7 session-info id, 8 default inner MTU; status 3 may carry 9, the PoP's
// VersionSet. Longer values are read from their first bytes.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/bytes.hpp"
#include "base/ipv4.hpp"
#include "base/outcome.hpp"
#include "proto/control.hpp"
#include "proto/errors.hpp"
#include "proto/handshake/timestamp.hpp"

namespace veskaloom::handshake {

inline constexpr std::size_t k_max_agent_name = 64;
// The least initiation payload: shorter ones are padded up to it.
inline constexpr std::size_t k_min_initiation_payload = 127;
inline constexpr u16 k_default_mtu = 1400;
inline constexpr u16 k_min_default_mtu = 1280;
inline constexpr u16 k_max_default_mtu = 1444;

using MacKey = SecretBytes<proto::k_mac_key_len>;

struct InitiationPayload {
    Tai64n timestamp{};
    proto::VersionSet versions;
    std::string name;  // cut to 64 bytes at a character boundary when written
    u8 role = 0;
    u64 link_epoch = 0;
    u32 reserved = 0;

    bool operator==(const InitiationPayload&) const = default;
};

// Keepalive intervals and silence limits for the two link roles, in milliseconds.
struct KeepaliveTiming {
    u32 active_interval_ms = 250;
    u32 active_silence_ms = 750;
    u32 standby_interval_ms = 1000;
    u32 standby_silence_ms = 5000;
    u32 fifth_ms = 30000;  // checked and kept with the link, not otherwise used by the agent

    bool valid() const;
    bool operator==(const KeepaliveTiming&) const = default;
};

// The agent's address and port as the PoP sees them.
using ReflexiveAddress = Ipv4Endpoint;

// A session handed to the agent.
struct AcceptedSession {
    u64 session_id = 0;
    MacKey mac_key;
    u8 envelope_version = 0;
    KeepaliveTiming timing;
    std::optional<ReflexiveAddress> reflexive;
    u64 session_info_id = 0;
    u16 default_mtu = k_default_mtu;
};

// Why a PoP refused the agent.
struct Refusal {
    enum class Kind : u8 { unknown_agent, suspended, unsupported_version, draining, other };

    Kind kind = Kind::other;
    proto::VersionSet pop_versions;  // unsupported_version
    u8 status = 0;                   // other: the status byte as received

    static Refusal from_status(u8 status, proto::VersionSet pop_versions = {});
    u8 status_byte() const;
    // "UnknownAgent", "Suspended", "UnsupportedVersion { pop_versions: VersionSet(6) }",
    // "Draining", "Other(9)"
    std::string debug_text() const;
    bool operator==(const Refusal&) const = default;
};

using HandshakeReply = std::variant<AcceptedSession, Refusal>;

// The agent's initiation payload: its items always total at most 111 bytes, so padding makes
// every payload exactly this long.
using InitiationPayloadBytes = std::array<u8, k_min_initiation_payload>;

// Writes the initiation payload; the name is cut to 64 bytes at a character boundary.
InitiationPayloadBytes write_initiation_payload(const InitiationPayload& payload);
// Reads an initiation payload. Items 1 to 5 are required, item 6 is optional, other types are
// skipped; the name must be UTF-8 of at most 64 bytes.
Outcome<InitiationPayload, proto::DecodeError> parse_initiation_payload(ByteView payload);

// Writes a reply payload into `out`; gives its length.
Outcome<std::size_t, proto::EncodeError> write_reply_payload(const HandshakeReply& reply,
                                                             MutableByteView out);
// Reads a reply payload into a session or a refusal.
Outcome<HandshakeReply, proto::DecodeError> parse_reply_payload(ByteView payload);

}  // namespace veskaloom::handshake
