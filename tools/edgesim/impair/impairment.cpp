/*
 * Decides when, and how often, a datagram comes out of a simulated path, and turns lines of
 * KEY=VALUE words into the settings that steer this. A line is split at spaces and applied word by
 * word to a copy, which replaces the settings only when no word failed. schedule() then reads the
 * settings, draws from the seeded source and returns the delivery times, counting what it did on
 * the way.
 */
#include "edgesim/impair/impairment.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

namespace veskaloom::edgesim {

namespace {

std::string_view trim_unit(std::string_view value, std::string_view unit) {
    if (value.size() > unit.size() && value.substr(value.size() - unit.size()) == unit)
        return value.substr(0, value.size() - unit.size());
    return value;
}

Result<u32> parse_u32(std::string_view text) {
    u32 value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops at the first character that is no digit without reporting an error, so
    // "12x" is caught only by comparing `end` with the end of the text.
    if (ec != std::errc() || end != text.data() + text.size() || text.empty())
        return Error(fmt::format("`{}` is not a whole number", text), ErrorKind::invalid_input);
    return value;
}

// "5%" and "2.5%" are percent with at most one decimal; a bare number is permille.
Result<u32> parse_permille(std::string_view text) {
    if (text.empty() || text.back() != '%') {
        const u32 value = VK_TRY(parse_u32(text));
        if (value > 1000)
            return Error(fmt::format("{} permille is above 1000", value), ErrorKind::invalid_input);
        return value;
    }
    text.remove_suffix(1);
    const auto dot = text.find('.');
    // Whole percent become tenths of a percent: "2.5%" gives 2 * 10 + 5 = 25 permille. Without a
    // dot, substr(0, npos) is the whole text.
    u32 permille = VK_TRY(parse_u32(text.substr(0, dot))) * 10;
    if (dot != std::string_view::npos) {
        const std::string_view tenths = text.substr(dot + 1);
        if (tenths.size() != 1)
            return Error(fmt::format("`{}%` has more than one decimal", text), ErrorKind::invalid_input);
        permille += VK_TRY(parse_u32(tenths));
    }
    if (permille > 1000) return Error(fmt::format("`{}%` is above 100%", text), ErrorKind::invalid_input);
    return permille;
}

Result<bool> parse_switch(std::string_view text) {
    if (text == "on") return true;
    if (text == "off") return false;
    return Error(fmt::format("`{}` is neither on nor off", text), ErrorKind::invalid_input);
}

Result<void> apply_word(ImpairmentSettings& settings, std::string_view word) {
    if (word == "clear") {
        // Brings back the defaults, so the gap returns to 10 ms as well. Words after it still
        // apply: "clear loss=5%" ends with only the loss set.
        settings = {};
        return {};
    }
    const auto equals = word.find('=');
    if (equals == std::string_view::npos)
        return Error(fmt::format("`{}` is not KEY=VALUE", word), ErrorKind::invalid_input);
    const std::string_view key = word.substr(0, equals);
    const std::string_view value = word.substr(equals + 1);
    if (key == "loss")
        settings.loss_permille = VK_TRY(parse_permille(value));
    else if (key == "duplicate")
        settings.duplicate_permille = VK_TRY(parse_permille(value));
    else if (key == "reorder")
        settings.reorder_permille = VK_TRY(parse_permille(value));
    else if (key == "delay")
        settings.delay_ms = VK_TRY(parse_u32(trim_unit(value, "ms")));
    else if (key == "jitter")
        settings.jitter_ms = VK_TRY(parse_u32(trim_unit(value, "ms")));
    else if (key == "gap")
        settings.reorder_gap_ms = VK_TRY(parse_u32(trim_unit(value, "ms")));
    else if (key == "blackout")
        settings.blackout = VK_TRY(parse_switch(value));
    else
        return Error(fmt::format("unknown impairment `{}`", key), ErrorKind::invalid_input);
    return {};
}

std::string percent(u32 permille) { return fmt::format("{}.{}%", permille / 10, permille % 10); }

}  // namespace

Result<void> apply_impairment_words(ImpairmentSettings& settings, std::string_view words) {
    // All or nothing: a bad word leaves the settings as they were.
    ImpairmentSettings changed = settings;
    while (!words.empty()) {
        const auto start = words.find_first_not_of(' ');
        if (start == std::string_view::npos) break;
        words.remove_prefix(start);
        const auto end = words.find(' ');
        VK_TRY(apply_word(changed, words.substr(0, end)));
        words.remove_prefix(end == std::string_view::npos ? words.size() : end);
    }
    settings = changed;
    return {};
}

std::string describe(const ImpairmentSettings& settings) {
    return fmt::format("loss={} delay={}ms jitter={}ms duplicate={} reorder={} gap={}ms blackout={}",
                       percent(settings.loss_permille), settings.delay_ms, settings.jitter_ms,
                       percent(settings.duplicate_permille), percent(settings.reorder_permille),
                       settings.reorder_gap_ms, settings.blackout ? "on" : "off");
}

Impairment::Impairment(u64 seed, ImpairmentSettings settings) : random_(seed), settings_(settings) {}

// The remainder runs from 0 to 999, so 0 permille never hits and 1000 always does. A value is
// taken from the source either way.
bool Impairment::draw_permille(u32 permille) { return random_.next() % 1000 < permille; }

std::vector<u64> Impairment::schedule(u64 now) {
    ++counters_.offered;
    // All four draws come before the first return: a lost or blacked-out datagram must use up as
    // many values as a delivered one, or later datagrams would meet different draws.
    const bool lost = draw_permille(settings_.loss_permille);
    const u64 jitter_draw = random_.next();
    const bool duplicated = draw_permille(settings_.duplicate_permille);
    const bool reordered = draw_permille(settings_.reorder_permille);

    if (settings_.blackout) {
        ++counters_.blacked_out;
        return {};
    }
    if (lost) {
        ++counters_.lost;
        return {};
    }
    i64 delay = settings_.delay_ms;
    if (settings_.jitter_ms > 0) {
        // With a jitter of 5 the span is 11 and the remainder 0 to 10; less 5, that moves the
        // delay by -5 to +5 ms.
        const u64 span = 2 * u64{settings_.jitter_ms} + 1;
        delay += static_cast<i64>(jitter_draw % span) - settings_.jitter_ms;
    }
    // The datagram is not swapped with another. It is held back, and those offered within the gap
    // after it can overtake it.
    if (reordered) {
        ++counters_.reordered;
        delay += settings_.reorder_gap_ms;
    }
    // A jitter above the delay can make the sum negative: delay 3 and jitter 5 reach -2, which is
    // raised to 0 so that nothing comes out before `now`.
    const u64 at = now + static_cast<u64>(std::max<i64>(delay, 0));
    if (!duplicated) return {at};
    ++counters_.duplicated;
    return {at, at};
}

}  // namespace veskaloom::edgesim
