#pragma once
// The codec's error values, shared by every encoder and body decoder. They are small and
// allocation-free; text() renders the wire protocol's error text, to_error() makes an Error
// for callers outside the codec.

#include <cstddef>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/error.hpp"

namespace veskaloom::proto {

// Why an encoder wrote nothing usable (the buffer may be partly written and is discarded).
struct EncodeError {
    enum class Kind : u8 { buffer_too_small, too_long, invalid_field };

    Kind kind;
    std::size_t needed = 0;    // buffer_too_small: bytes the whole output needs
    std::string_view field{};  // invalid_field: a static text naming the rule

    static EncodeError buffer_too_small(std::size_t bytes_needed) {
        return {Kind::buffer_too_small, bytes_needed, {}};
    }
    static EncodeError too_long() { return {Kind::too_long, 0, {}}; }
    static EncodeError invalid_field(std::string_view rule) { return {Kind::invalid_field, 0, rule}; }

    // "output buffer too small, {} bytes needed", "field or message too long", "invalid field: {}"
    std::string text() const;
    bool operator==(const EncodeError&) const = default;
};

// Why a message body (or a record, or a TLV item run) could not be read.
struct DecodeError {
    enum class Kind : u8 {
        truncated,
        unknown_message_type,
        unsupported_format_version,
        invalid_utf8,
        duplicate_field_tag,
        missing_required_field_tag,
        invalid_field,
    };

    Kind kind;
    u8 value = 0;              // the message type, format version or field tag
    std::string_view field{};  // invalid_field: a static text naming the rule

    static DecodeError truncated() { return {Kind::truncated, 0, {}}; }
    static DecodeError unknown_message_type(u8 type) { return {Kind::unknown_message_type, type, {}}; }
    static DecodeError unsupported_format_version(u8 version) {
        return {Kind::unsupported_format_version, version, {}};
    }
    static DecodeError invalid_utf8() { return {Kind::invalid_utf8, 0, {}}; }
    static DecodeError duplicate_field_tag(u8 tag) { return {Kind::duplicate_field_tag, tag, {}}; }
    static DecodeError missing_required_field_tag(u8 tag) {
        return {Kind::missing_required_field_tag, tag, {}};
    }
    static DecodeError invalid_field(std::string_view rule) { return {Kind::invalid_field, 0, rule}; }

    // "message truncated", "unknown message type 0x0d", "unsupported format version {}",
    // "text field is not valid UTF-8", "duplicate field tag {}", "missing required field tag {}",
    // "invalid field: {}"
    std::string text() const;
    bool operator==(const DecodeError&) const = default;
};

Error to_error(const EncodeError& error);
Error to_error(const DecodeError& error);

}  // namespace veskaloom::proto
