/*
 * Turns two short text forms, a dotted version and a duration with a unit letter, into numbers.
 * Both parsers cut the text into pieces and pass them through read_decimal, which refuses signs,
 * blanks, empty pieces and values too large for the type. A refusal comes back as an invalid_data
 * error that quotes the whole input, not the piece at fault.
 */
#include "profiles/profile.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

namespace veskaloom::profiles {

namespace {

bool all_digits(std::string_view text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Decimal digits only (leading zeros allowed) that fit the type.
template <typename U>
std::optional<U> read_decimal(std::string_view text) {
    if (!all_digits(text)) return std::nullopt;
    U value{};
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Digits that do not fit the type set ec, so 4294967296 is refused for a u32 instead of
    // wrapping.
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace

Result<ProfileVersion> parse_version_text(std::string_view text) {
    const auto fail = [&] {
        return Error(fmt::format("`{}` is not a version of the form MAJOR.MINOR.PATCH", text),
                     ErrorKind::invalid_data);
    };
    std::array<u32, 3> numbers{};
    std::string_view rest = text;
    for (std::size_t i = 0; i < numbers.size(); ++i) {
        const std::size_t dot = rest.find('.');
        const bool last = i + 1 == numbers.size();
        // Exactly three parts: the last one has no dot after it, the others must.
        if (last != (dot == std::string_view::npos)) return fail();
        // Without a dot, substr takes all that is left, which is how the last part is read. "1..4"
        // gives an empty second piece and fails here.
        const auto number = read_decimal<u32>(rest.substr(0, dot));
        if (!number) return fail();
        numbers[i] = *number;
        if (!last) rest.remove_prefix(dot + 1);
    }
    return ProfileVersion{numbers[0], numbers[1], numbers[2]};
}

Result<u64> parse_duration_text(std::string_view text) {
    const auto fail = [&] {
        return Error(fmt::format("`{}` is not a duration like \"30s\", \"5m\" or \"1h\"", text),
                     ErrorKind::invalid_data);
    };
    if (text.size() < 2) return fail();
    u64 factor = 0;
    switch (text.back()) {
        case 's': factor = 1; break;
        case 'm': factor = 60; break;
        case 'h': factor = 3600; break;
        default: return fail();
    }
    const auto number = read_decimal<u64>(text.substr(0, text.size() - 1));
    u64 seconds = 0;
    // A number that fits 64 bits may overflow once multiplied, hence the checked product. "5m"
    // gives 5 * 60 = 300; "0s" passes as 0.
    if (!number || __builtin_mul_overflow(*number, factor, &seconds)) return fail();
    return seconds;
}

}  // namespace veskaloom::profiles
