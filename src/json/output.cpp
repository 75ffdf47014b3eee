#include "json/output.hpp"

#include <charconv>
#include <cmath>

#include "base/utf8.hpp"

namespace veskaloom::json {

namespace {

// Longest shortest-form double ("-2.2250738585072014e-308") and longest u64, with room to spare.
constexpr std::size_t k_number_chars = 32;

// Plain decimals from 1e-5 up to 1e16 (1000000.0, not 1e+06), exponent notation beyond.
std::string_view format_number(char (&buffer)[k_number_chars], double value) {
    const double magnitude = std::fabs(value);
    const bool plain = magnitude == 0 || (magnitude >= 1e-5 && magnitude < 1e16);
    auto end = std::to_chars(buffer, buffer + k_number_chars - 2, value,
                             plain ? std::chars_format::fixed : std::chars_format::scientific)
                   .ptr;
    if (plain && std::string_view(buffer, static_cast<std::size_t>(end - buffer)).find('.') ==
                     std::string_view::npos) {
        *end++ = '.';
        *end++ = '0';
    }
    return {buffer, static_cast<std::size_t>(end - buffer)};
}

template <typename Integer>
void append_integer(std::string& out, Integer value) {
    char buffer[k_number_chars];
    const auto end = std::to_chars(buffer, buffer + k_number_chars, value).ptr;
    out.append(buffer, end);
}

void append_quoted(std::string& out, std::string_view text) {
    static constexpr char k_hex[] = "0123456789abcdef";
    out.push_back('"');
    std::size_t run = 0;  // start of the bytes not yet copied
    std::size_t at = 0;
    auto flush = [&](std::size_t skip) {
        out.append(text.substr(run, at - run));
        at += skip;
        run = at;
    };
    while (at < text.size()) {
        const auto byte = static_cast<unsigned char>(text[at]);
        if (byte >= 0x80) {
            const int length = utf8_next(text.substr(at));
            if (length > 0) {
                at += static_cast<std::size_t>(length);
                continue;
            }
            flush(static_cast<std::size_t>(-length));
            out.append("\xEF\xBF\xBD");
            continue;
        }
        if (byte >= 0x20 && byte != '"' && byte != '\\') {
            ++at;
            continue;
        }
        flush(1);
        switch (byte) {
            case '"': out.append("\\\""); break;
            case '\\': out.append("\\\\"); break;
            case '\b': out.append("\\b"); break;
            case '\t': out.append("\\t"); break;
            case '\n': out.append("\\n"); break;
            case '\f': out.append("\\f"); break;
            case '\r': out.append("\\r"); break;
            default:
                out.append("\\u00");
                out.push_back(k_hex[byte >> 4]);
                out.push_back(k_hex[byte & 0xf]);
        }
    }
    flush(0);
    out.push_back('"');
}

}  // namespace

void TextWriter::separate() {
    if (after_value_) out_.push_back(',');
}

void TextWriter::begin_object() {
    separate();
    out_.push_back('{');
    after_value_ = false;
}

void TextWriter::key(std::string_view name) {
    separate();
    append_quoted(out_, name);
    out_.push_back(':');
    after_value_ = false;
}

void TextWriter::end_object() {
    out_.push_back('}');
    after_value_ = true;
}

void TextWriter::begin_array() {
    separate();
    out_.push_back('[');
    after_value_ = false;
}

void TextWriter::end_array() {
    out_.push_back(']');
    after_value_ = true;
}

void TextWriter::null() {
    separate();
    out_.append("null");
    after_value_ = true;
}

void TextWriter::boolean(bool value) {
    separate();
    out_.append(value ? "true" : "false");
    after_value_ = true;
}

void TextWriter::unsigned_integer(u64 value) {
    separate();
    append_integer(out_, value);
    after_value_ = true;
}

void TextWriter::signed_integer(i64 value) {
    separate();
    append_integer(out_, value);
    after_value_ = true;
}

void TextWriter::number(double value) {
    if (!std::isfinite(value)) return null();
    separate();
    char buffer[k_number_chars];
    out_.append(format_number(buffer, value));
    after_value_ = true;
}

void TextWriter::string(std::string_view text) {
    separate();
    append_quoted(out_, text);
    after_value_ = true;
}

Value& TreeBuilder::place(Value value) {
    if (open_.empty()) {
        root_ = std::move(value);
        return root_;
    }
    Value& container = *open_.back();
    if (container.is_array()) {
        container.push_back(std::move(value));
        return container.back();
    }
    Value& member = container[key_];
    member = std::move(value);
    return member;
}

void TreeBuilder::begin_object() { open_.push_back(&place(Value::object())); }
void TreeBuilder::key(std::string_view name) { key_ = utf8_lossy(name); }
void TreeBuilder::end_object() { open_.pop_back(); }
void TreeBuilder::begin_array() { open_.push_back(&place(Value::array())); }
void TreeBuilder::end_array() { open_.pop_back(); }
void TreeBuilder::null() { place(nullptr); }
void TreeBuilder::boolean(bool value) { place(value); }
void TreeBuilder::unsigned_integer(u64 value) { place(value); }
void TreeBuilder::signed_integer(i64 value) { place(value); }
void TreeBuilder::number(double value) { place(std::isfinite(value) ? Value(value) : Value(nullptr)); }
void TreeBuilder::string(std::string_view text) { place(utf8_lossy(text)); }

void write_value(Output& out, const Value& value) {
    switch (value.type()) {
        case Value::value_t::object:
            out.begin_object();
            for (const auto& [name, member] : value.items()) {
                out.key(name);
                write_value(out, member);
            }
            out.end_object();
            return;
        case Value::value_t::array:
            out.begin_array();
            for (const Value& element : value) write_value(out, element);
            out.end_array();
            return;
        case Value::value_t::string: return out.string(value.get_ref<const std::string&>());
        case Value::value_t::boolean: return out.boolean(value.get<bool>());
        case Value::value_t::number_unsigned: return out.unsigned_integer(value.get<u64>());
        case Value::value_t::number_integer: return out.signed_integer(value.get<i64>());
        case Value::value_t::number_float: return out.number(value.get<double>());
        default: return out.null();  // null, and the binary and discarded kinds a parse never makes
    }
}

std::string to_text(const Value& value) {
    std::string text;
    TextWriter writer(text);
    write_value(writer, value);
    return text;
}

std::string number_text(double value) {
    if (!std::isfinite(value)) return "null";
    char buffer[k_number_chars];
    return std::string(format_number(buffer, value));
}

}  // namespace veskaloom::json
