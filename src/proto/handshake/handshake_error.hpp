#pragma once
// Why a handshake could not be built or a handshake packet was refused. Small and
// allocation-free like the codec's errors; text() renders the protocol's error text.

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "proto/control.hpp"
#include "proto/errors.hpp"

namespace veskaloom::handshake {

struct HandshakeError {
    enum class Kind : u8 {
        packet,                     // "handshake packet: {}" around the ControlPacketError
        unexpected_message,         // "unexpected handshake message"
        sender_index_mismatch,      // "sender index mismatch"
        noise,                      // "noise handshake failed"
        payload,                    // "handshake payload: {}" around the DecodeError
        random_source,              // "random source failed"
        invalid_argument,           // "invalid argument: {}" with a static text
        already_finished,           // "handshake already finished"
        initiation_too_short,       // "handshake initiation too short"
        reply_larger_than_request,  // "handshake reply larger than request"
    };

    Kind kind;
    proto::ControlPacketError packet{proto::ControlPacketError::Kind::class_mismatch};
    proto::DecodeError payload = proto::DecodeError::truncated();
    std::string_view argument{};

    static HandshakeError of(Kind kind) { return {kind}; }
    static HandshakeError packet_error(const proto::ControlPacketError& error) {
        return {Kind::packet, error};
    }
    static HandshakeError payload_error(const proto::DecodeError& error) {
        return {Kind::payload, {proto::ControlPacketError::Kind::class_mismatch}, error};
    }
    static HandshakeError invalid_argument(std::string_view what) {
        return {Kind::invalid_argument,
                {proto::ControlPacketError::Kind::class_mismatch},
                proto::DecodeError::truncated(),
                what};
    }

    std::string text() const;
};

Error to_error(const HandshakeError& error);

}  // namespace veskaloom::handshake
