#pragma once
// IPv6 addresses and the address of either family, for records that outlive a connection
// (who played, from where). The data path itself handles IPv4 only (base/ipv4.hpp).

#include <array>
#include <compare>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/bytes.hpp"
#include "base/ipv4.hpp"

namespace veskaloom {

class Ipv6Address {
public:
    using Bytes = std::array<u8, 16>;

    constexpr Ipv6Address() = default;
    // Sixteen bytes in network order.
    constexpr explicit Ipv6Address(const Bytes& bytes) : bytes_(bytes) {}

    // The text forms of RFC 4291 section 2.2: eight groups of one to four hex digits (either
    // case), at most one "::" standing for one or more zero groups, and optionally a dotted
    // IPv4 address (strict, as Ipv4Address::parse) in place of the last two groups. No zone,
    // brackets, prefix length or blanks.
    static std::optional<Ipv6Address> parse(std::string_view text);

    constexpr const Bytes& bytes() const { return bytes_; }

    // The canonical text of RFC 5952: lower-case hex without leading zeros, the longest run of
    // two or more zero groups (the first of equal runs) as "::", and an IPv4-mapped address
    // (::ffff:0:0/96) with its last 32 bits in dotted decimal.
    std::string to_string() const;

    constexpr auto operator<=>(const Ipv6Address&) const = default;

private:
    Bytes bytes_{};
};

// An IPv4 or an IPv6 address. Every IPv6 address orders above every IPv4 address; addresses
// of one family order by their bytes.
class IpAddress {
public:
    constexpr IpAddress(Ipv4Address v4) : value_(v4) {}
    constexpr IpAddress(Ipv6Address v6) : value_(v6) {}

    // Dotted decimal IPv4, else IPv6 text (see above).
    static std::optional<IpAddress> parse(std::string_view text);

    constexpr const Ipv4Address* v4() const { return std::get_if<Ipv4Address>(&value_); }
    constexpr const Ipv6Address* v6() const { return std::get_if<Ipv6Address>(&value_); }

    std::string to_string() const;

    auto operator<=>(const IpAddress&) const = default;

private:
    std::variant<Ipv4Address, Ipv6Address> value_;
};

}  // namespace veskaloom

template <>
struct std::hash<veskaloom::Ipv6Address> {
    std::size_t operator()(const veskaloom::Ipv6Address& address) const noexcept;
};

template <>
struct std::hash<veskaloom::IpAddress> {
    std::size_t operator()(const veskaloom::IpAddress& address) const noexcept;
};
