/*
 * Turns a comma-separated filter text into a LogFilter and finds the level a target may log at.
 * Both parsers walk the text through one splitter that hands each directive's result to a
 * callback; they differ in how they treat errors and a missing level. Target directives are stored
 * longest first, and the lookup relies on that order to stop at the first match. The environment's
 * text is tried strictly before a lenient parse of a default text built around the caller's level.
 */
#include "agent/logging/filter.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdlib>

#include "base/log_targets.hpp"

namespace veskaloom::logging {

namespace {

using log::Level;

constexpr std::string_view k_spaces = " \t\r\n";

// Returns a view into `text`, so the characters behind it must outlive the result. Blank input
// gives an empty view; "  warn " keeps indexes 2 to 5, a length of 4.
std::string_view trim(std::string_view text) {
    const auto first = text.find_first_not_of(k_spaces);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(k_spaces) - first + 1);
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    // The four-iterator form also compares lengths, so "warning" does not equal "warn".
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
        return lower(x) == lower(y);
    });
}

std::optional<Level> parse_level(std::string_view text) {
    static constexpr std::array<std::pair<std::string_view, Level>, 6> k_names{{
        {"off", Level::off},
        {"error", Level::error},
        {"warn", Level::warn},
        {"info", Level::info},
        {"debug", Level::debug},
        {"trace", Level::trace},
    }};
    for (const auto& [name, level] : k_names)
        if (equals_ignoring_case(text, name)) return level;
    return std::nullopt;
}

bool is_target(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
               c == ':' || c == '.' || c == '-';
    });
}

// A target directive matches its own target and the targets of its sub-modules.
bool target_matches(std::string_view prefix, std::string_view target) {
    // The match must end at a "::" boundary: "a::b" covers "a::b" and "a::b::c" but not "a::bc".
    return target.starts_with(prefix) &&
           (target.size() == prefix.size() || target.substr(prefix.size()).starts_with("::"));
}

struct ParsedDirective {
    std::optional<std::string> target;  // none: the LEVEL directive
    Level level;
};

Result<ParsedDirective> parse_directive(std::string_view directive) {
    // The split is at the first "=", so "a=b=warn" fails on the unknown level "b=warn", while
    // "=warn" fails on its empty target.
    const auto equals = directive.find('=');
    if (equals == std::string_view::npos) {
        if (auto level = parse_level(directive)) return ParsedDirective{std::nullopt, *level};
        return Error(fmt::format("unknown level `{}`", directive), ErrorKind::invalid_input);
    }
    const std::string_view target = trim(directive.substr(0, equals));
    const std::string_view level_text = trim(directive.substr(equals + 1));
    if (!is_target(target))
        return Error(fmt::format("invalid target `{}`", target), ErrorKind::invalid_input);
    auto level = parse_level(level_text);
    if (!level) return Error(fmt::format("unknown level `{}`", level_text), ErrorKind::invalid_input);
    return ParsedDirective{std::string(target), *level};
}

// Calls `on_directive(text, parsed)` for every non-empty directive of a filter text.
template <typename F>
void for_each_directive(std::string_view text, F&& on_directive) {
    while (true) {
        // Without a comma, the whole rest is the last directive. "warn,,a=info," makes two calls,
        // for "warn" and "a=info".
        const auto comma = text.find(',');
        const std::string_view directive = trim(text.substr(0, comma));
        if (!directive.empty()) on_directive(directive, parse_directive(directive));
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
}

}  // namespace

void LogFilter::add(Directive directive) {
    auto same = std::find_if(directives_.begin(), directives_.end(),
                             [&](const Directive& d) { return d.target == directive.target; });
    if (same != directives_.end()) {
        same->level = directive.level;
        return;
    }
    // Inserts before the first shorter target, which keeps the lengths falling: with "a::b" and
    // "c" stored, "x::y" goes between them. Targets of equal length need no order, since two
    // different ones cannot both match the same target.
    auto at = std::find_if(directives_.begin(), directives_.end(),
                           [&](const Directive& d) { return d.target.size() < directive.target.size(); });
    directives_.insert(at, std::move(directive));
}

Result<LogFilter> LogFilter::parse(std::string_view text) {
    LogFilter filter;
    std::optional<Error> first_error;
    bool has_directive = false;
    // Parsing runs on after an error, but the first error is the one returned and the filter is
    // discarded.
    for_each_directive(text, [&](std::string_view, Result<ParsedDirective> parsed) {
        has_directive = true;
        if (parsed.is_error()) {
            if (!first_error) first_error = parsed.release_error();
            return;
        }
        if (parsed->target)
            filter.add({std::move(*parsed->target), parsed->level});
        else
            filter.default_level_ = parsed->level;
    });
    if (first_error) return std::move(*first_error);
    // A set but blank variable counts as unset rather than as "log nothing".
    if (!has_directive) return Error("empty log filter", ErrorKind::invalid_input);
    return filter;
}

LogFilter LogFilter::parse_lenient(std::string_view text) {
    LogFilter filter;
    bool has_level = false;
    for_each_directive(text, [&](std::string_view directive, Result<ParsedDirective> parsed) {
        if (parsed.is_error()) {
            // Copied because `directive` points into the parsed text, which for the default filter
            // is a temporary string.
            filter.skipped_.push_back({std::string(directive), parsed.error().to_string()});
        } else if (parsed->target) {
            filter.add({std::move(*parsed->target), parsed->level});
        } else {
            filter.default_level_ = parsed->level;
            has_level = true;
        }
    });
    if (!has_level) {
        filter.default_level_ = Level::info;
        filter.level_assumed_ = true;
    }
    return filter;
}

log::Level LogFilter::level_for(std::string_view target) const {
    for (const Directive& directive : directives_)
        if (target_matches(directive.target, target)) return directive.level;
    return default_level_;
}

log::Level LogFilter::max_level() const {
    Level most = default_level_;
    for (const Directive& directive : directives_) most = std::max(most, directive.level);
    return most;
}

std::string default_filter_text(std::string_view level_text) {
    // The fixed directives come last, so they also replace a directive for one of these targets
    // inside the level text; its other directives stay in force.
    return fmt::format("{},{}=warn,{}=warn,{}=warn", level_text, log::k_netstack_target, log::k_tls_target,
                       log::k_http_target);
}

LogFilter choose_log_filter(std::optional<std::string_view> env_value, std::string_view level_text) {
    if (env_value) {
        if (auto filter = LogFilter::parse(*env_value)) return filter.release_value();
    }
    return LogFilter::parse_lenient(default_filter_text(level_text));
}

LogFilter build_log_filter(std::string_view level_text) {
    // std::getenv needs a null-terminated name, which a string_view does not promise. A variable
    // set to an empty value is not null: it fails the strict parse and leads to the default
    // filter.
    const char* env_value = std::getenv(std::string(k_log_filter_env).c_str());
    return choose_log_filter(env_value ? std::optional<std::string_view>(env_value) : std::nullopt,
                             level_text);
}

}  // namespace veskaloom::logging
