#pragma once
// Decimal numbers written by people and peers (settings, header values, ids), and numbers
// shown to people with one decimal.

#include <cstdint>
#include <string_view>

#include "base/result.hpp"

namespace veskaloom {

// Digits only, after an optional single leading '+', up to `max`. Failures (kind invalid_data):
// "cannot parse integer from empty string", "invalid digit found in string", "number too large
// to fit in target type".
Result<std::uint64_t> parse_decimal(std::string_view text, std::uint64_t max);

// The value times 10 rounded to a whole number, halves away from zero, divided by 10: 0.25
// gives 0.3 and -0.25 gives -0.3.
double round_to_tenth(double value);

}  // namespace veskaloom
