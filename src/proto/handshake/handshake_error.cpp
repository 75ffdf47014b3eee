/*
 * Gives handshake failures their text and maps them to the general Error type. Packet and payload
 * failures carry the lower layer's error, whose text is appended to a prefix.
 */
#include "proto/handshake/handshake_error.hpp"

namespace veskaloom::handshake {

std::string HandshakeError::text() const {
    switch (kind) {
        case Kind::packet: return "handshake packet: " + packet.text();
        case Kind::unexpected_message: return "unexpected handshake message";
        case Kind::sender_index_mismatch: return "sender index mismatch";
        case Kind::noise: return "noise handshake failed";
        case Kind::payload: return "handshake payload: " + payload.text();
        case Kind::random_source: return "random source failed";
        // The argument is copied into a std::string because a string literal cannot be joined to a
        // string_view with +.
        case Kind::invalid_argument: return "invalid argument: " + std::string(argument);
        case Kind::already_finished: return "handshake already finished";
        case Kind::initiation_too_short: return "handshake initiation too short";
        case Kind::reply_larger_than_request: return "handshake reply larger than request";
    }
    return "handshake failed";
}

Error to_error(const HandshakeError& error) {
    switch (error.kind) {
        case HandshakeError::Kind::random_source: return Error(error.text(), ErrorKind::other);
        case HandshakeError::Kind::invalid_argument: return Error(error.text(), ErrorKind::invalid_input);
        // Kinds without a case of their own land here, including already_finished and
        // reply_larger_than_request; a newly added kind would also be reported as invalid data.
        default: return Error(error.text(), ErrorKind::invalid_data);
    }
}

}  // namespace veskaloom::handshake
