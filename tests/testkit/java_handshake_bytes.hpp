#pragma once
// Minecraft Java handshakes as a client sends them, field by field.

#include <cstdint>
#include <string_view>

#include "base/bytes.hpp"

namespace veskaloom::test {

// Appends `value` as a VarInt: seven bits a byte, the lowest first, the top bit set on all but
// the last.
inline void append_java_var_int(ByteBuffer& out, u64 value) {
    do {
        u8 byte = static_cast<u8>(value & 0x7f);
        value >>= 7;
        if (value != 0) byte |= 0x80;
        out.push_back(byte);
    } while (value != 0);
}

// Packet id 0, the version, the address, port 25565 and the intent (2: login).
inline ByteBuffer java_handshake_body(std::string_view address, std::int32_t version = 767, u32 intent = 2) {
    ByteBuffer body;
    body.push_back(0x00);
    append_java_var_int(body, static_cast<u32>(version));
    append_java_var_int(body, address.size());
    body.insert(body.end(), address.begin(), address.end());
    body.push_back(0x63);
    body.push_back(0xdd);
    append_java_var_int(body, intent);
    return body;
}

// A packet: `body` after its length.
inline ByteBuffer java_frame(const ByteBuffer& body) {
    ByteBuffer out;
    append_java_var_int(out, body.size());
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

}  // namespace veskaloom::test
