#pragma once
// The one IPv4 address and endpoint type of the agent. Addresses are held in host byte order;
// wire bytes (big-endian) convert at the codec, Asio's types only at a socket.

#include <fmt/core.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <compare>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.hpp"

namespace veskaloom {

class Ipv4Address {
public:
    constexpr Ipv4Address() = default;
    constexpr explicit Ipv4Address(u32 host_order) : value_(host_order) {}
    constexpr Ipv4Address(u8 a, u8 b, u8 c, u8 d)
        : value_((u32{a} << 24) | (u32{b} << 16) | (u32{c} << 8) | u32{d}) {}
    // Four bytes in network order, as on the wire.
    static Ipv4Address from_bytes(const u8* bytes) { return Ipv4Address(load_be32(bytes)); }

    // Strict dotted decimal: four decimal numbers 0..255 without signs, blanks or leading zeros.
    static std::optional<Ipv4Address> parse(std::string_view text);

    constexpr u32 to_u32() const { return value_; }
    constexpr std::array<u8, 4> octets() const {
        return {static_cast<u8>(value_ >> 24), static_cast<u8>(value_ >> 16), static_cast<u8>(value_ >> 8),
                static_cast<u8>(value_)};
    }
    void to_bytes(u8* out) const { store_be32(out, value_); }

    constexpr bool is_unspecified() const { return value_ == 0; }
    constexpr bool is_loopback() const { return (value_ >> 24) == 127; }
    constexpr bool is_multicast() const { return (value_ >> 28) == 0xe; }
    constexpr bool is_broadcast() const { return value_ == 0xffffffff; }

    std::string to_string() const;

    constexpr auto operator<=>(const Ipv4Address&) const = default;

private:
    u32 value_ = 0;
};

struct Ipv4Endpoint {
    Ipv4Address address;
    u16 port = 0;

    // "a.b.c.d:port": a strict address (see Ipv4Address::parse), a colon and a decimal port of
    // at most 65535 without sign or blanks.
    static std::optional<Ipv4Endpoint> parse(std::string_view text);

    // "a.b.c.d:port"
    std::string to_string() const;
    constexpr auto operator<=>(const Ipv4Endpoint&) const = default;
};

}  // namespace veskaloom

template <>
struct std::hash<veskaloom::Ipv4Address> {
    std::size_t operator()(veskaloom::Ipv4Address address) const noexcept {
        return std::hash<veskaloom::u32>{}(address.to_u32());
    }
};

template <>
struct std::hash<veskaloom::Ipv4Endpoint> {
    std::size_t operator()(const veskaloom::Ipv4Endpoint& endpoint) const noexcept {
        return std::hash<veskaloom::u64>{}((veskaloom::u64{endpoint.address.to_u32()} << 16) | endpoint.port);
    }
};

// "a.b.c.d" and "a.b.c.d:port" in fmt; no format specs. The digits are written straight to the
// output: fmt::format_to here would need libfmt's vformat_to, whose symbol clang names
// differently from the g++ that built the library, so the fuzz targets could not link.
template <>
struct fmt::formatter<veskaloom::Ipv4Address> {
    constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
    template <typename FormatContext>
    auto format(veskaloom::Ipv4Address address, FormatContext& ctx) const {
        std::array<char, 15> text{};  // "255.255.255.255"
        char* end = text.data();
        for (const veskaloom::u8 octet : address.octets()) {
            if (end != text.data()) *end++ = '.';
            end = std::to_chars(end, text.data() + text.size(), octet).ptr;
        }
        return std::copy(text.data(), end, ctx.out());
    }
};

template <>
struct fmt::formatter<veskaloom::Ipv4Endpoint> {
    constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
    template <typename FormatContext>
    auto format(const veskaloom::Ipv4Endpoint& endpoint, FormatContext& ctx) const {
        auto out = fmt::formatter<veskaloom::Ipv4Address>().format(endpoint.address, ctx);
        std::array<char, 6> text{':'};  // ":65535"
        char* end = std::to_chars(text.data() + 1, text.data() + text.size(), endpoint.port).ptr;
        return std::copy(text.data(), end, out);
    }
};
