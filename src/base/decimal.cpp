/*
 * Builds a bounded unsigned integer from text one digit at a time, and rounds doubles to one
 * decimal.
 */
#include "base/decimal.hpp"

#include <cmath>

namespace veskaloom {

Result<std::uint64_t> parse_decimal(std::string_view text, std::uint64_t max) {
    const auto refuse = [](const char* message) { return Error(message, ErrorKind::invalid_data); };
    if (text.empty()) return refuse("cannot parse integer from empty string");
    std::string_view digits = text;
    if (digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return refuse("invalid digit found in string");
    std::uint64_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return refuse("invalid digit found in string");
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tested before multiplying: with max 65535 and value 6553, digit 5 passes since 65530 /
        // 10 is 6553, but digit 6 is refused since 65529 / 10 is 6552.
        if (value > (max - digit) / 10) return refuse("number too large to fit in target type");
        value = value * 10 + digit;
    }
    return value;
}

double round_to_tenth(double value) { return std::round(value * 10.0) / 10.0; }

}  // namespace veskaloom
