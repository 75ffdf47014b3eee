/*
 * Turns TOML text into a toml++ table or a rendered error, and supplies the wording that error
 * messages share. parse() lets toml++ check the syntax first, then searches the finished tree for
 * hexadecimal floats and refuses the document if it holds one. For other complaints, a message is
 * built from a description of the node and paired with the node's region in a Problem, which
 * render() lays out under the quoted line. Regions hold lines and columns, not bytes, so offset_of
 * and render must be given the same text that was parsed.
 */
#include "toml/reader.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <sstream>

namespace veskaloom::toml {

namespace {

// The first float written in hexadecimal (0x1.8p1), if any.
const ::toml::node* hexadecimal_float(const ::toml::node& node, std::string_view text) {
    if (const auto* table = node.as_table()) {
        for (const auto& entry : *table) {
            if (const auto* found = hexadecimal_float(entry.second, text)) return found;
        }
    } else if (const auto* array = node.as_array()) {
        for (const auto& element : *array) {
            if (const auto* found = hexadecimal_float(element, text)) return found;
        }
    } else if (node.is_floating_point()) {
        // The parsed node holds just the number, so its notation has to be read back from the
        // text. offset_of never exceeds the text's size, which keeps substr from throwing. The
        // sign is dropped first, so that -0x1.8p1 is found as well.
        std::string_view written = text.substr(offset_of(text, node.source().begin));
        if (written.starts_with('+') || written.starts_with('-')) written.remove_prefix(1);
        if (written.starts_with("0x") || written.starts_with("0X")) return &node;
    }
    return nullptr;
}

}  // namespace

Result<::toml::table> parse(std::string_view text) {
    ::toml::parse_result parsed = ::toml::parse(text);
    if (!parsed) {
        const auto& failure = parsed.error();
        return Error(render(Problem{std::string(failure.description()), failure.source()}, text),
                     ErrorKind::invalid_data);
    }
    // This runs after the error check because the walk needs a complete tree; the node found
    // points into `parsed`, which must outlive the rendering.
    if (const auto* hexadecimal = hexadecimal_float(parsed.table(), text))
        return Error(render(Problem{"hexadecimal floats are not TOML", hexadecimal->source()}, text),
                     ErrorKind::invalid_data);
    return std::move(parsed).table();
}

std::size_t offset_of(std::string_view text, ::toml::source_position position) {
    constexpr std::string_view byte_order_mark = "\xEF\xBB\xBF";
    if (position.line == 0) return text.size();
    std::size_t offset = text.starts_with(byte_order_mark) ? byte_order_mark.size() : 0;
    for (std::uint32_t line = 1; line < position.line; ++line) {
        const std::size_t newline = text.find('\n', offset);
        if (newline == std::string_view::npos) return text.size();
        offset = newline + 1;
    }
    for (std::uint32_t column = 1; column < position.column && offset < text.size(); ++column) {
        const auto lead = static_cast<unsigned char>(text[offset]);
        // The lead byte gives the length of a UTF-8 sequence: below 0x80 one byte, below 0xE0 two,
        // below 0xF0 three, else four. In the line "é=1", column 2 is thus byte 2 of the line,
        // since é takes two bytes.
        offset += lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    }
    // A multi-byte character cut off at the end of the text can push the offset past it.
    return std::min(offset, text.size());
}

namespace {

std::string_view line_of(std::string_view text, std::uint32_t line) {
    std::size_t start = 0;
    for (std::uint32_t n = 1; n < line; ++n) {
        const auto newline = text.find('\n', start);
        if (newline == std::string_view::npos) return {};
        start = newline + 1;
    }
    auto end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    auto content = text.substr(start, end - start);
    // Drops the carriage return of a CRLF ending, so that it does not end up inside the rendered
    // block.
    if (!content.empty() && content.back() == '\r') content.remove_suffix(1);
    return content;
}

}  // namespace

std::string render(const Problem& problem, std::string_view text) {
    const auto& begin = problem.where.begin;
    if (begin.line == 0) return problem.message;
    const auto& end = problem.where.end;
    const std::string number = std::to_string(begin.line);
    const std::string gutter(number.size(), ' ');
    // Column 0 is raised to 1, as `column - 1` below would otherwise wrap around and ask for an
    // enormous string.
    const std::size_t column = begin.column == 0 ? 1 : begin.column;
    // The end column is exclusive: columns 17 to 20 give three carets. A region that is empty or
    // runs over several lines gets a single caret at its start.
    const std::size_t width =
        end.line == begin.line && end.column > begin.column ? end.column - begin.column : 1;

    std::string out = "TOML parse error at line " + number + ", column " + std::to_string(column) + "\n";
    out += gutter + " |\n";
    out += number + " | " + std::string(line_of(text, begin.line)) + "\n";
    out += gutter + " | " + std::string(column - 1, ' ') + std::string(width, '^') + "\n";
    out += problem.message;
    return out;
}

std::string expected_list(std::span<const std::string_view> names) {
    auto quoted = [](std::string_view name) { return "`" + std::string(name) + "`"; };
    switch (names.size()) {
        case 0: return "nothing";
        case 1: return quoted(names[0]);
        case 2: return quoted(names[0]) + " or " + quoted(names[1]);
        default: {
            std::string out = "one of ";
            for (std::size_t i = 0; i < names.size(); ++i) {
                if (i > 0) out += ", ";
                out += quoted(names[i]);
            }
            return out;
        }
    }
}

namespace {

// Quotes a string the way a debug print does: escapes for quote, backslash and controls.
std::string debug_quoted(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default: {
                // Bytes of multi-byte UTF-8 characters may be negative as plain char and would
                // pass the `< 0x20` test; as unsigned they are copied unchanged.
                const auto byte = static_cast<unsigned char>(c);
                if (byte < 0x20 || byte == 0x7f) {
                    static constexpr char hex[] = "0123456789abcdef";
                    out += "\\u{";
                    if (byte >= 0x10) out += hex[byte >> 4];
                    out += hex[byte & 0xf];
                    out += '}';
                } else {
                    out += c;
                }
            }
        }
    }
    return out + "\"";
}

// Shortest round-trip digits without an exponent, always with a decimal point: 1.0, 0.5.
std::string float_text(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    // Fixed notation writes out every place: the largest double has 309 digits before the point,
    // and the smallest needs over 320 after it.
    char buffer[400];
    const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
    std::string text = error == std::errc{} ? std::string(buffer, end) : std::to_string(value);
    // Whole numbers come out of to_chars without a point; the suffix keeps 1.0 from reading like
    // an integer.
    if (text.find('.') == std::string::npos) text += ".0";
    return text;
}

template <typename T>
std::string streamed(const T& value) {
    std::ostringstream out;
    out << value;
    return out.str();
}

}  // namespace

std::string describe(const ::toml::node& value) {
    // Each as_ call is dereferenced unchecked, which holds because the case has already fixed the
    // node's type.
    switch (value.type()) {
        case ::toml::node_type::string: return "string " + debug_quoted(value.as_string()->get());
        case ::toml::node_type::integer: return "integer `" + std::to_string(value.as_integer()->get()) + "`";
        case ::toml::node_type::floating_point:
            return "floating point `" + float_text(value.as_floating_point()->get()) + "`";
        case ::toml::node_type::boolean:
            return value.as_boolean()->get() ? "boolean `true`" : "boolean `false`";
        case ::toml::node_type::table: return "map";
        case ::toml::node_type::array: return "sequence";
        case ::toml::node_type::date: return "datetime `" + streamed(value.as_date()->get()) + "`";
        case ::toml::node_type::time: return "datetime `" + streamed(value.as_time()->get()) + "`";
        case ::toml::node_type::date_time: return "datetime `" + streamed(value.as_date_time()->get()) + "`";
        case ::toml::node_type::none: break;
    }
    return "nothing";
}

std::string unknown_field(std::string_view key, std::span<const std::string_view> fields) {
    // Without this case, expected_list would end the message with "expected nothing".
    if (fields.empty()) return "unknown field `" + std::string(key) + "`, there are no fields";
    return "unknown field `" + std::string(key) + "`, expected " + expected_list(fields);
}

std::string missing_field(std::string_view key) { return "missing field `" + std::string(key) + "`"; }

std::string invalid_type(const ::toml::node& value, std::string_view expected) {
    return "invalid type: " + describe(value) + ", expected " + std::string(expected);
}

// For a value of the right type that is not acceptable, where invalid_type is for the wrong type:
// 70000 read as a 16-bit port gives "invalid value: integer `70000`, expected u16".
std::string invalid_value(const ::toml::node& value, std::string_view expected) {
    return "invalid value: " + describe(value) + ", expected " + std::string(expected);
}

std::string unknown_variant(std::string_view found, std::span<const std::string_view> variants) {
    return "unknown variant `" + std::string(found) + "`, expected " + expected_list(variants);
}

Problem problem_at(const ::toml::node& value, std::string message) {
    return Problem{std::move(message), value.source()};
}

}  // namespace veskaloom::toml
