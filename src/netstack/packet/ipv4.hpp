#pragma once
// Read-only views of raw IPv4 packets (no link-layer header) carrying TCP or UDP. Lengths are
// checked once, when the view is made; no checksum is verified here.

#include <optional>

#include "base/bytes.hpp"
#include "base/ipv4.hpp"

namespace veskaloom::packet {

inline constexpr u8 protocol_tcp = 6;
inline constexpr u8 protocol_udp = 17;

namespace tcp_flag {
inline constexpr u8 fin = 0x01;
inline constexpr u8 syn = 0x02;
inline constexpr u8 rst = 0x04;
inline constexpr u8 psh = 0x08;
inline constexpr u8 ack = 0x10;
inline constexpr u8 cwr = 0x80;
}  // namespace tcp_flag

enum class Transport : u8 { none, tcp, udp };

struct Ipv4View {
    u8 header_length = 0;  // bytes, 20..60
    u16 total_length = 0;
    Ipv4Address source;
    Ipv4Address destination;
    u16 identification = 0;
    u16 fragment_offset = 0;  // in 8-byte units, as on the wire
    bool more_fragments = false;
    u8 protocol = 0;
    Transport transport = Transport::none;
    u16 source_port = 0;       // TCP or UDP only
    u16 destination_port = 0;  // TCP or UDP only
    u8 tcp_flags = 0;          // TCP only

    bool has_ports() const { return transport != Transport::none; }
    bool is_tcp() const { return transport == Transport::tcp; }
    bool is_udp() const { return transport == Transport::udp; }
    bool has_tcp_flag(u8 flag) const { return is_tcp() && (tcp_flags & flag) != 0; }
    Ipv4Endpoint source_endpoint() const { return {source, source_port}; }
    Ipv4Endpoint destination_endpoint() const { return {destination, destination_port}; }
};

enum class InvalidPacket : u8 { empty, version_not_4, truncated, malformed };

// A view, or why there is none. Nothing is allocated.
class Ipv4Parse {
public:
    Ipv4Parse(const Ipv4View& view) : view_(view), ok_(true) {}
    Ipv4Parse(InvalidPacket invalid, u8 version = 4) : invalid_(invalid), version_(version) {}

    explicit operator bool() const { return ok_; }
    const Ipv4View& operator*() const { return view_; }
    const Ipv4View* operator->() const { return &view_; }
    InvalidPacket invalid() const { return invalid_; }
    u8 version_found() const { return version_; }

private:
    Ipv4View view_{};
    InvalidPacket invalid_ = InvalidPacket::malformed;
    u8 version_ = 4;
    bool ok_ = false;
};

Ipv4Parse parse_ipv4_packet(ByteView bytes);

// The TCP payload as a sub-view of bytes; empty when the view is not TCP or its bounds do not hold.
ByteView tcp_payload(ByteView bytes, const Ipv4View& view);

struct MssClampOutcome {
    enum class Kind : u8 { not_applicable, no_mss_option, unchanged, clamped, invalid };
    Kind kind = Kind::not_applicable;
    u16 old_value = 0;
    u16 new_value = 0;
    bool operator==(const MssClampOutcome&) const = default;
};

// Lowers the MSS option of a TCP SYN (first fragment) to MTU - 40, fixing the TCP checksum
// incrementally. Any outcome but clamped leaves the buffer untouched.
MssClampOutcome clamp_tcp_mss(MutableByteView bytes, u16 mtu);

}  // namespace veskaloom::packet
