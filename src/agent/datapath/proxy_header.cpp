/*
 * Builds the PROXY protocol bytes that go ahead of player traffic or a probe. Both 28-byte v2
 * headers come from write_v2_header and differ only in the family and transport byte. The v1 text
 * is formatted for each connection, while the probe headers are constants that are handed out as
 * views.
 */
#include "agent/datapath/proxy_header.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace veskaloom::datapath {
namespace {

constexpr std::array<u8, 12> k_v2_signature{0x0d, 0x0a, 0x0d, 0x0a, 0x00, 0x0d,
                                            0x0a, 0x51, 0x55, 0x49, 0x54, 0x0a};
// The upper half of the byte is the protocol version, 2, and the lower half the command: 1 for
// PROXY, 0 for LOCAL.
constexpr u8 k_v2_proxy_command = 0x21;
constexpr u8 k_v2_local_command = 0x20;
constexpr u8 k_v2_ipv4_stream = 0x11;
constexpr u8 k_v2_ipv4_datagram = 0x12;
// Counts only the bytes after the 16-byte fixed part: two 4-byte addresses and two 2-byte ports.
// 16 + 12 gives the full 28.
constexpr u16 k_v2_ipv4_address_length = 12;

constexpr std::array<u8, 16> k_v2_local_header{
    0x0d, 0x0a, 0x0d, 0x0a, 0x00, 0x0d, 0x0a, 0x51, 0x55, 0x49, 0x54, 0x0a, k_v2_local_command,
    0x00, 0x00, 0x00};
constexpr std::string_view k_v1_unknown_header = "PROXY UNKNOWN\r\n";

// `out` must have room for 28 bytes; nothing is checked here. Both addresses come before both
// ports, and the length and ports are big-endian.
void write_v2_header(u8* out, u8 family_and_transport, Ipv4Endpoint source, Ipv4Endpoint destination) {
    std::copy(k_v2_signature.begin(), k_v2_signature.end(), out);
    out[12] = k_v2_proxy_command;
    out[13] = family_and_transport;
    store_be16(out + 14, k_v2_ipv4_address_length);
    source.address.to_bytes(out + 16);
    destination.address.to_bytes(out + 20);
    store_be16(out + 24, source.port);
    store_be16(out + 26, destination.port);
}

}  // namespace

ByteBuffer build_proxy_header(config::ProxyProtocol choice, Ipv4Endpoint source, Ipv4Endpoint destination) {
    switch (choice) {
        case config::ProxyProtocol::off: return {};
        case config::ProxyProtocol::v1: {
            const std::string text =
                fmt::format("PROXY TCP4 {} {} {} {}\r\n", source.address.to_string(),
                            destination.address.to_string(), source.port, destination.port);
            const ByteView bytes = as_bytes(text);
            return ByteBuffer(bytes.begin(), bytes.end());
        }
        case config::ProxyProtocol::v2: {
            ByteBuffer header(k_proxy_v2_ipv4_header_size);
            write_v2_header(header.data(), k_v2_ipv4_stream, source, destination);
            return header;
        }
    }
    // Reached only for a value outside the enumerators, which then counts as off.
    return {};
}

void write_udp_proxy_header(std::span<u8, k_proxy_v2_ipv4_header_size> out, Ipv4Endpoint source,
                            Ipv4Endpoint destination) {
    write_v2_header(out.data(), k_v2_ipv4_datagram, source, destination);
}

ByteView probe_proxy_header(config::ProxyProtocol choice) {
    switch (choice) {
        case config::ProxyProtocol::off: return {};
        // The view points at a constant with static lifetime, so it stays valid after the return.
        case config::ProxyProtocol::v1: return as_bytes(k_v1_unknown_header);
        case config::ProxyProtocol::v2: return k_v2_local_header;
    }
    return {};
}

}  // namespace veskaloom::datapath
