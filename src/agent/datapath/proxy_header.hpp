#pragma once
// PROXY protocol headers (haproxy's PROXY protocol, versions 1 and 2) that tell a game server
// which player a connection or datagram comes from, and the headers the local-target probe sends.

#include <array>

#include "agent/config/proxy.hpp"
#include "base/bytes.hpp"
#include "base/ipv4.hpp"

namespace veskaloom::datapath {

inline constexpr std::size_t k_proxy_v2_ipv4_header_size = 28;
// The v1 text for two IPv4 endpoints is at most 56 bytes.
inline constexpr std::size_t k_proxy_v1_max_size = 56;

// The header in front of a bridged TCP connection: nothing (off), the v1 text
// "PROXY TCP4 {src} {dst} {src port} {dst port}\r\n", or the 28-byte v2 header for IPv4 over
// TCP. `source` is the player, `destination` the edge address the player sent to.
ByteBuffer build_proxy_header(config::ProxyProtocol choice, Ipv4Endpoint source, Ipv4Endpoint destination);

// The 28-byte v2 header for IPv4 over UDP, written into `out`.
void write_udp_proxy_header(std::span<u8, k_proxy_v2_ipv4_header_size> out, Ipv4Endpoint source,
                            Ipv4Endpoint destination);

// What the probe sends first on each connection: nothing, "PROXY UNKNOWN\r\n", or the 16-byte
// v2 LOCAL header (no addresses).
ByteView probe_proxy_header(config::ProxyProtocol choice);

}  // namespace veskaloom::datapath
