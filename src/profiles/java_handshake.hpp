#pragma once
// The first frame of a Minecraft Java Edition connection: the handshake that carries the
// server address the player typed, read from the bytes received so far. Nothing here
// allocates: the parsed address is a view into the caller's bytes.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/bytes.hpp"

namespace veskaloom::profiles {

enum class HandshakeIntent : std::uint8_t { status = 1, login = 2, transfer = 3 };

struct JavaHandshake {
    std::string_view address;  // exactly as sent, pointing into the input
    std::size_t consumed = 0;  // length prefix + frame; later bytes belong to the next packet
    std::int32_t protocol_version = 0;
    u16 port = 0;
    HandshakeIntent intent = HandshakeIntent::status;

    bool operator==(const JavaHandshake&) const = default;
};

// An old-style server-list ping (FE 01 ...), which carries no address.
struct LegacyPing {
    bool operator==(const LegacyPing&) const = default;
};

// The bytes so far end before the frame does; call again with more.
struct NeedMoreBytes {
    bool operator==(const NeedMoreBytes&) const = default;
};

struct JavaHandshakeError {
    enum class Kind : std::uint8_t {
        var_int_too_long,      // value: the field's label
        frame_too_short,       // value: the frame length
        frame_too_long,        // value: the frame length
        not_handshake_packet,  // value: the packet id
        bad_protocol_version,  // value: the version
        address_too_long,      // value: the address length
        address_not_utf8,
        address_too_many_units,
        bad_intent,  // value: the intent
        frame_truncated,
        trailing_bytes,
    };
    using Value = std::variant<std::monostate, std::string_view, std::int64_t>;

    Kind kind;
    Value value = {};

    bool operator==(const JavaHandshakeError&) const = default;
};

using JavaHandshakeOutcome = std::variant<JavaHandshake, LegacyPing, NeedMoreBytes, JavaHandshakeError>;

// Reads the handshake from the first bytes of a connection. Only the first frame is
// looked at, so bytes of a following packet never change the outcome.
JavaHandshakeOutcome parse_java_handshake(ByteView input);

// A server address in the form used to look up a host name: a view of the input when
// nothing had to be lower-cased, otherwise an owned copy.
class NormalizedAddress {
public:
    explicit NormalizedAddress(std::string_view borrowed) : borrowed_(borrowed) {}
    explicit NormalizedAddress(std::string owned) : owned_(std::move(owned)) {}

    std::string_view text() const { return owned_ ? std::string_view(*owned_) : borrowed_; }
    bool is_copy() const { return owned_.has_value(); }

private:
    std::string_view borrowed_;
    std::optional<std::string> owned_;
};

// Cuts at the first NUL (what proxies append after it is not part of the host name),
// drops one trailing dot and lower-cases ASCII letters.
NormalizedAddress normalize_server_address(std::string_view address);

}  // namespace veskaloom::profiles
