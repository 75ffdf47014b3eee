#pragma once
// The signed PoP list: which PoPs exist, with their ids, states, static keys, texts and
// addresses. The control plane publishes it as a binary body signed with Ed25519, as Base64
// text or as raw bytes beginning "GSPL"; a list is accepted only when the signature verifies
// under one of the operator's trusted keys. Everything here is a pure function.

#include <array>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/poplist/ed25519.hpp"
#include "base/bytes.hpp"
#include "base/ipv4.hpp"
#include "base/outcome.hpp"
#include "base/result.hpp"
#include "proto/errors.hpp"

namespace veskaloom::poplist {

using proto::DecodeError;

// Wire 1, 2 and 3; every other byte is unknown.
enum class PopState : u8 { active, draining, retired, unknown };

// One routed address: a value that this system reads but gives no meaning, and an address.
struct RoutedAddress {
    u32 value = 0;
    Ipv4Address address;

    bool operator==(const RoutedAddress&) const = default;
};

struct PopEntry {
    u16 id = 0;
    PopState state = PopState::active;
    Ed25519PublicKey key{};  // the PoP's static key: the responder key of the handshake
    std::string name;
    std::string region;
    std::string spare;                     // kept with the entry, not interpreted
    std::string site;                      // empty when the entry has none
    std::vector<Ipv4Address> ipv4;         // the first one is the link endpoint
    std::vector<std::array<u8, 16>> ipv6;  // kept as raw bytes
    std::vector<RoutedAddress> routed;

    bool operator==(const PopEntry&) const = default;
};

struct PopList {
    std::vector<PopEntry> entries;  // in list order
    u64 serial = 0;                 // higher is newer
    u64 second_header_value = 0;    // read and kept, not used

    bool operator==(const PopList&) const = default;
};

struct SignedPopList {
    ByteBuffer body;
    Ed25519Signature signature{};

    bool operator==(const SignedPopList&) const = default;
};

struct PopListError {
    enum class Kind : u8 { signature, body, not_newer };

    Kind kind = Kind::signature;
    DecodeError body_error = DecodeError::truncated();  // for body
    u64 new_serial = 0;                                 // for not_newer
    u64 current_serial = 0;

    static PopListError signature() { return {}; }
    static PopListError body(DecodeError error) { return {Kind::body, error, 0, 0}; }
    static PopListError not_newer(u64 new_serial, u64 current_serial) {
        return {Kind::not_newer, DecodeError::truncated(), new_serial, current_serial};
    }

    // "PoP list signature does not verify", "PoP list body: {}",
    // "PoP list serial {} is not newer than {}"
    std::string text() const;
};

// The first four bytes of a body, and of the raw binary form.
inline constexpr std::string_view pop_list_magic = "GSPL";

// What the signature covers: this prefix, then the body.
inline constexpr std::string_view signed_message_prefix = "veskaloom-poplist-v1\n";

// The signed message of a body: the prefix, then the body.
ByteBuffer pop_list_signed_message(ByteView body);

// Bodies may claim up to 65535 entries; room is reserved for at most this many up front.
inline constexpr std::size_t entry_reservation_cap = 1024;

// The last 64 bytes are the signature, everything before them (maybe nothing) the body.
Outcome<SignedPopList, PopListError> split_pop_list_signature(ByteView raw);

// The Base64 text form, with Unicode white space around it allowed.
Outcome<SignedPopList, PopListError> decode_signed_pop_list(std::string_view text);

// Either signed form of a downloaded or stored list: the raw bytes when they begin "GSPL",
// else the Base64 text, which must be UTF-8.
Outcome<SignedPopList, PopListError> read_signed_pop_list(ByteView data);

// Standard Base64 with padding of body || signature, on one line.
std::string encode_signed_pop_list(const SignedPopList& list);

// Tries the trusted keys in order; the body is parsed only once a key has verified it.
Outcome<PopList, PopListError> verify_pop_list(const SignedPopList& list,
                                               std::span<const Ed25519PublicKey> trusted_keys);

// verify_pop_list, then, with `require_newer`, refuses a serial that is not above `current`.
Outcome<PopList, PopListError> load_pop_list(const SignedPopList& list,
                                             std::span<const Ed25519PublicKey> trusted_keys,
                                             bool require_newer, u64 current_serial);

// Reads a body; bounds are checked before every read. Runs validate_pop_entries at the end.
Outcome<PopList, DecodeError> parse_pop_list(ByteView body);

// Refuses, at the first entry that breaks it: id 0, a repeated id, a repeated static key.
Outcome<void, DecodeError> validate_pop_entries(std::span<const PopEntry> entries);

// A trusted key text: trimmed, the Base64 form of 32 bytes, and a valid public key.
Result<Ed25519PublicKey> parse_pop_list_key(std::string_view text);

// All key texts in order; the first bad one stops with
// "PoP list key `<trimmed text>` is not a base64 Ed25519 public key".
Result<std::vector<Ed25519PublicKey>> parse_trusted_pop_list_keys(std::span<const std::string> texts);

}  // namespace veskaloom::poplist
