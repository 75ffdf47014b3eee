/*
 * Appends one log event to a memory buffer as one finished line, in the text or the JSON layout.
 * Both formatters share the time stamp, the string escaping and the value writer, so they differ
 * mainly in punctuation, order and which parts of the event they show. Nothing here clears the
 * buffer or keeps state between calls. Spans are expected outermost first, since JSON takes the
 * last one as the current span.
 */
#include "agent/logging/layout.hpp"

#include <chrono>
#include <cmath>
#include <string_view>

#include "base/utf8.hpp"

namespace veskaloom::logging {

namespace {

using Buffer = fmt::memory_buffer;

void put(Buffer& out, std::string_view text) { out.append(text.data(), text.data() + text.size()); }

// Writes exactly `width` digits, filled from the right: 7 at width 3 gives "007". `width` must not
// exceed 4, the size of the array, and higher digits are dropped.
void put_digits(Buffer& out, unsigned value, int width) {
    char digits[4];
    for (int i = width - 1; i >= 0; --i, value /= 10) digits[i] = static_cast<char>('0' + value % 10);
    out.append(digits, digits + width);
}

// RFC 3339 in UTC with milliseconds.
void put_timestamp(Buffer& out, u64 unix_ms) {
    using namespace std::chrono;
    const sys_time<milliseconds> at{milliseconds(unix_ms)};
    // Splitting at midnight leaves the time of day in `at - day`: 90061001 ms is one day plus
    // 3661001 ms, written as 1970-01-02T01:01:01.001Z.
    const auto day = floor<days>(at);
    const year_month_day date{day};
    const hh_mm_ss time{at - day};
    put_digits(out, static_cast<unsigned>(static_cast<int>(date.year())), 4);
    out.push_back('-');
    put_digits(out, static_cast<unsigned>(date.month()), 2);
    out.push_back('-');
    put_digits(out, static_cast<unsigned>(date.day()), 2);
    out.push_back('T');
    put_digits(out, static_cast<unsigned>(time.hours().count()), 2);
    out.push_back(':');
    put_digits(out, static_cast<unsigned>(time.minutes().count()), 2);
    out.push_back(':');
    put_digits(out, static_cast<unsigned>(time.seconds().count()), 2);
    out.push_back('.');
    put_digits(out, static_cast<unsigned>(time.subseconds().count()), 3);
    out.push_back('Z');
}

// Escapes control characters (and, for quoted texts, quotes and backslashes) the way JSON
// does, so that no outside text can break a line or forge one; ill-formed UTF-8 becomes
// U+FFFD.
void put_escaped(Buffer& out, std::string_view text, bool quoted) {
    // Owns the repaired copy that `text` then views, so it has to live until the last append.
    std::string valid;
    if (!is_valid_utf8(text)) text = valid = utf8_lossy(text);
    auto needs_escape = [quoted](char c) {
        // Without the cast, bytes from 0x80 up could be negative chars, count as control
        // characters and tear multi-byte UTF-8 sequences apart.
        return static_cast<unsigned char>(c) < 0x20 || (quoted && (c == '"' || c == '\\'));
    };
    if (quoted) out.push_back('"');
    // `run` marks the start of the bytes not yet written. Each escape flushes them first, so "a",
    // a line feed and "b" are appended as "a", the two characters \n, and "b".
    const char* run = text.data();
    const char* const end = text.data() + text.size();
    for (const char* p = run; p != end; ++p) {
        if (!needs_escape(*p)) continue;
        out.append(run, p);
        run = p + 1;
        switch (*p) {
            case '\n': put(out, "\\n"); break;
            case '\r': put(out, "\\r"); break;
            case '\t': put(out, "\\t"); break;
            case '"': put(out, "\\\""); break;
            case '\\': put(out, "\\\\"); break;
            default: fmt::format_to(fmt::appender(out), "\\u{:04x}", static_cast<unsigned char>(*p));
        }
    }
    out.append(run, end);
    if (quoted) out.push_back('"');
}

void put_value(Buffer& out, const log::FieldValue& value, LineLayout layout) {
    std::visit(
        [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, bool>) {
                put(out, v ? "true" : "false");
            } else if constexpr (std::is_same_v<T, std::string_view>) {
                put_escaped(out, v, true);
            } else if constexpr (std::is_same_v<T, double>) {
                // JSON has no literal for NaN or infinity, so they become null there.
                if (layout == LineLayout::json && !std::isfinite(v))
                    put(out, "null");
                else
                    fmt::format_to(fmt::appender(out), "{}", v);
            } else {
                const fmt::format_int digits(v);
                out.append(digits.data(), digits.data() + digits.size());
            }
        },
        value);
}

// " INFO ", "ERROR ", ...
std::string_view padded_level(log::Level level) {
    // Each text is seven characters wide, spaces included, so what follows starts in the same
    // column at every level.
    switch (level) {
        case log::Level::error: return " ERROR ";
        case log::Level::warn: return "  WARN ";
        case log::Level::info: return "  INFO ";
        case log::Level::debug: return " DEBUG ";
        case log::Level::trace: return " TRACE ";
        case log::Level::off: break;
    }
    return "   OFF ";
}

// name{a=1 b="x"}
void put_text_span(Buffer& out, const log::Span& span) {
    put(out, span.name());
    if (span.fields().empty()) return;
    out.push_back('{');
    bool first = true;
    for (const log::Field& field : span.fields()) {
        if (!first) out.push_back(' ');
        first = false;
        put(out, field.name);
        out.push_back('=');
        put_value(out, field.value, LineLayout::text);
    }
    out.push_back('}');
}

void format_text(Buffer& out, u64 unix_ms, const log::Event& event, std::span<const log::Span* const> spans) {
    put_timestamp(out, unix_ms);
    put(out, padded_level(event.level));
    // A colon closes each span and one space follows the last, as in "a:b: message". Without spans
    // the message follows the level's own trailing space.
    for (const log::Span* span : spans) {
        put_text_span(out, *span);
        out.push_back(':');
    }
    if (!spans.empty()) out.push_back(' ');
    // Unquoted, so quotes and backslashes stay as they are, but a line feed still becomes \n.
    put_escaped(out, event.message, false);
    for (const log::Field& field : event.fields) {
        out.push_back(' ');
        put(out, field.name);
        out.push_back('=');
        put_value(out, field.value, LineLayout::text);
    }
    out.push_back('\n');
}

void put_json_member(Buffer& out, std::string_view name, const log::FieldValue& value) {
    // The leading comma means the object must already hold a member; callers write "message" or
    // "name" first.
    out.push_back(',');
    put_escaped(out, name, true);
    out.push_back(':');
    put_value(out, value, LineLayout::json);
}

// {"name":"tunnel","tunnel_id":7}
void put_json_span(Buffer& out, const log::Span& span) {
    put(out, "{\"name\":");
    put_escaped(out, span.name(), true);
    for (const log::Field& field : span.fields()) put_json_member(out, field.name, field.value);
    out.push_back('}');
}

void format_json(Buffer& out, u64 unix_ms, const log::Event& event, std::span<const log::Span* const> spans) {
    put(out, "{\"timestamp\":\"");
    put_timestamp(out, unix_ms);
    put(out, "\",\"level\":\"");
    put(out, log::level_name(event.level));
    put(out, "\",\"fields\":{\"message\":");
    put_escaped(out, event.message, true);
    for (const log::Field& field : event.fields) put_json_member(out, field.name, field.value);
    put(out, "},\"target\":");
    put_escaped(out, event.target, true);
    // Outside spans both keys are left out. The check also guards back(), which must not be called
    // on an empty range.
    if (!spans.empty()) {
        put(out, ",\"span\":");
        put_json_span(out, *spans.back());
        put(out, ",\"spans\":[");
        for (std::size_t i = 0; i < spans.size(); ++i) {
            if (i != 0) out.push_back(',');
            put_json_span(out, *spans[i]);
        }
        out.push_back(']');
    }
    put(out, "}\n");
}

}  // namespace

void format_event(Buffer& out, LineLayout layout, u64 unix_ms, const log::Event& event,
                  std::span<const log::Span* const> spans) {
    if (layout == LineLayout::json)
        format_json(out, unix_ms, event, spans);
    else
        format_text(out, unix_ms, event, spans);
}

}  // namespace veskaloom::logging
