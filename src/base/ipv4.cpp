/*
 * Strict parsing of IPv4 addresses and endpoints, consuming the text from the front; printing goes
 * through the fmt formatters in the header.
 */
#include "base/ipv4.hpp"

#include <charconv>

namespace veskaloom {

std::optional<Ipv4Address> Ipv4Address::parse(std::string_view text) {
    u32 value = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (text.empty() || text.front() != '.') return std::nullopt;
            text.remove_prefix(1);
        }
        std::size_t digits = 0;
        while (digits < text.size() && digits < 4 && text[digits] >= '0' && text[digits] <= '9') ++digits;
        // The scan above looks at up to four digits, so that "1234" is seen as too long. A lone
        // "0" passes, "01" does not.
        if (digits == 0 || digits > 3 || (digits > 1 && text.front() == '0')) return std::nullopt;
        unsigned octet = 0;
        std::from_chars(text.data(), text.data() + digits, octet);
        if (octet > 255) return std::nullopt;
        value = (value << 8) | octet;
        text.remove_prefix(digits);
    }
    if (!text.empty()) return std::nullopt;
    return Ipv4Address(value);
}

std::string Ipv4Address::to_string() const { return fmt::format("{}", *this); }

std::optional<Ipv4Endpoint> Ipv4Endpoint::parse(std::string_view text) {
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const auto address = Ipv4Address::parse(text.substr(0, colon));
    const std::string_view port = text.substr(colon + 1);
    if (!address || port.empty() || port.size() > 5) return std::nullopt;
    unsigned value = 0;
    const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), value);
    // from_chars stops quietly at the first non-digit, so the end check is what refuses "80x".
    // Five digits always fit `value`, leaving 65536 to 99999 for the range check.
    if (error != std::errc() || end != port.data() + port.size() || value > 65535) return std::nullopt;
    return Ipv4Endpoint{*address, static_cast<u16>(value)};
}

std::string Ipv4Endpoint::to_string() const { return fmt::format("{}", *this); }

}  // namespace veskaloom
