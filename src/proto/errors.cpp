/*
 * Renders codec failures as text and maps them to the general Error type, where the kind tells an
 * oversized message from bad caller input and from bad received data.
 */
#include "proto/errors.hpp"

#include <fmt/format.h>

namespace veskaloom::proto {

std::string EncodeError::text() const {
    switch (kind) {
        case Kind::buffer_too_small: return fmt::format("output buffer too small, {} bytes needed", needed);
        case Kind::too_long: return "field or message too long";
        case Kind::invalid_field: return fmt::format("invalid field: {}", field);
    }
    return "unknown encode error";
}

std::string DecodeError::text() const {
    switch (kind) {
        case Kind::truncated: return "message truncated";
        // The width of 4 counts the 0x prefix, so type 13 prints as 0x0d.
        case Kind::unknown_message_type: return fmt::format("unknown message type {:#04x}", value);
        case Kind::unsupported_format_version: return fmt::format("unsupported format version {}", value);
        case Kind::invalid_utf8: return "text field is not valid UTF-8";
        case Kind::duplicate_field_tag: return fmt::format("duplicate field tag {}", value);
        case Kind::missing_required_field_tag: return fmt::format("missing required field tag {}", value);
        case Kind::invalid_field: return fmt::format("invalid field: {}", field);
    }
    return "unknown decode error";
}

Error to_error(const EncodeError& error) {
    // Only too_long becomes too_large; a short output buffer and an invalid field both count as
    // invalid input from the caller.
    return Error(error.text(),
                 error.kind == EncodeError::Kind::too_long ? ErrorKind::too_large : ErrorKind::invalid_input);
}

// Decoding failures share one kind, so callers that need the cause must look at the DecodeError
// itself.
Error to_error(const DecodeError& error) { return Error(error.text(), ErrorKind::invalid_data); }

}  // namespace veskaloom::proto
