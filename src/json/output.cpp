/*
 * Turns a stream of begin, key, value and end calls into JSON, as compact text or as a value tree.
 * The text writer formats into a fixed stage and appends it to the caller's string when room runs
 * short; `used_` marks how much is filled and `after_value_` decides the commas. The tree builder
 * keeps a stack of pointers to the open containers and puts each value into the innermost one, or
 * at the root. `write_value` goes the other way, replaying a tree as calls on either target.
 */
#include "json/output.hpp"

#include <charconv>
#include <cmath>
#include <cstring>

#include "base/utf8.hpp"

namespace veskaloom::json {

namespace {

// Longest shortest-form double ("-2.2250738585072014e-308") and longest integer, with room to
// spare.
constexpr std::size_t k_number_chars = 32;

// The ASCII bytes a JSON string holds as they are.
constexpr std::array<bool, 256> k_plain = [] {
    std::array<bool, 256> plain{};
    // The table starts out false, so control bytes and bytes from 0x80 up leave the fast path in
    // `put_quoted`.
    for (int byte = 0x20; byte < 0x80; ++byte)
        plain[static_cast<std::size_t>(byte)] = byte != '"' && byte != '\\';
    return plain;
}();

// Most numbers the agent writes are tenths (round trips shown to 0.1 ms). When the double
// nearest to n / 10 is the value, "n/10.(n%10)" reads back to it and, below 1e12 where doubles
// lie far closer than 0.1, no shorter text does: it is the shortest form, found without the
// general conversion, which costs several times more.
char* format_tenths(char* out, double value) {
    const double magnitude = std::fabs(value);
    // Negated so that NaN is turned away too; the bound also keeps the cast to u64 in range.
    if (!(magnitude < 1e12)) return nullptr;
    const auto tenths = static_cast<u64>(magnitude * 10.0 + 0.5);
    // -0.0 equals 0.0, so zero is judged by its sign: negative zero goes to the general path,
    // which gives "-0.0". Any other value must survive the division: 12.3 makes 123 tenths and
    // passes; 12.34 also makes 123, which gives 12.3, so null is returned.
    if (value == 0 ? std::signbit(value) : static_cast<double>(tenths) / 10.0 != magnitude) return nullptr;
    if (value < 0) *out++ = '-';
    out = std::to_chars(out, out + 20, tenths / 10).ptr;
    *out++ = '.';
    *out++ = static_cast<char>('0' + tenths % 10);
    return out;
}

// Writes a finite double at `out` (at most k_number_chars bytes): plain from 1e-5 up to 1e16
// (1000000.0, not 1e+06), in exponent notation beyond.
char* format_number(char* out, double value) {
    if (char* end = format_tenths(out, value)) return end;
    const double magnitude = std::fabs(value);
    const bool plain = magnitude == 0 || (magnitude >= 1e-5 && magnitude < 1e16);
    char* const start = out;
    // Two bytes are held back for the ".0" below: 1e15 comes out as "1000000000000000" and needs
    // it, while the scientific form already has an exponent.
    out = std::to_chars(out, out + k_number_chars - 2, value,
                        plain ? std::chars_format::fixed : std::chars_format::scientific)
              .ptr;
    if (plain &&
        std::string_view(start, static_cast<std::size_t>(out - start)).find('.') == std::string_view::npos) {
        *out++ = '.';
        *out++ = '0';
    }
    return out;
}

}  // namespace

TextWriter::~TextWriter() { flush(); }

void TextWriter::flush() {
    out_.append(stage_.data(), used_);
    used_ = 0;
}

void TextWriter::put(std::string_view text) {
    // Long text bypasses the stage. What is already staged must go out first, or the long text
    // would land ahead of it.
    if (text.size() > k_stage_size / 2) {
        flush();
        out_.append(text);
        return;
    }
    std::memcpy(room(text.size()), text.data(), text.size());
    used_ += text.size();
}

void TextWriter::put_quoted(std::string_view text) {
    static constexpr char k_hex[] = "0123456789abcdef";
    // No byte takes more than six (\u00XX), so each piece of the text goes straight into room
    // for its worst case; a character that starts in the piece may end up to 3 bytes past it.
    constexpr std::size_t k_piece = k_stage_size / 8;
    char* out = room(1);
    *out++ = '"';
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t piece_end = std::min(text.size(), at + k_piece);
        // `room` relies on `used_` both for the space left and for what to flush, so it must catch
        // up with `out` first. A full piece asks for 6 * 512 + 4 = 3076 bytes, which an emptied
        // stage of 4096 holds.
        used_ = static_cast<std::size_t>(out - stage_.data());
        out = room(6 * (piece_end - at) + 4);
        while (at < piece_end) {
            const auto byte = static_cast<unsigned char>(text[at]);
            if (k_plain[byte]) {
                *out++ = text[at++];
                continue;
            }
            if (byte >= 0x80) {
                // The text is not cut at `piece_end`, so a character across that border stays
                // whole. A positive result is its length; otherwise the negated result is the
                // number of bytes one replacement character stands for.
                const int length = utf8_next(text.substr(at));
                if (length > 0) {
                    std::memcpy(out, text.data() + at, static_cast<std::size_t>(length));
                    out += length;
                    at += static_cast<std::size_t>(length);
                } else {
                    std::memcpy(out, "\xEF\xBF\xBD", 3);
                    out += 3;
                    at += static_cast<std::size_t>(-length);
                }
                continue;
            }
            ++at;
            *out++ = '\\';
            switch (byte) {
                case '"': *out++ = '"'; break;
                case '\\': *out++ = '\\'; break;
                case '\b': *out++ = 'b'; break;
                case '\t': *out++ = 't'; break;
                case '\n': *out++ = 'n'; break;
                case '\f': *out++ = 'f'; break;
                case '\r': *out++ = 'r'; break;
                default:
                    std::memcpy(out, "u00", 3);
                    out[3] = k_hex[byte >> 4];
                    out[4] = k_hex[byte & 0xf];
                    out += 5;
            }
        }
    }
    used_ = static_cast<std::size_t>(out - stage_.data());
    put('"');
}

// In [1,{}] the opening bracket clears the flag and 1 sets it, so a comma precedes the brace,
// which clears it again.
void TextWriter::separate() {
    if (after_value_) put(',');
}

void TextWriter::open(char bracket) {
    separate();
    put(bracket);
    after_value_ = false;
}

void TextWriter::close(char bracket) {
    put(bracket);
    after_value_ = true;
}

// The comma goes first because it moves `used_` and may flush, which would make an earlier pointer
// stale. Nothing else may be written until `end_scalar` derives `used_` from the end pointer.
char* TextWriter::begin_scalar(std::size_t size) {
    separate();
    return room(size);
}

void TextWriter::end_scalar(char* end) {
    used_ = static_cast<std::size_t>(end - stage_.data());
    after_value_ = true;
}

void TextWriter::scalar(std::string_view text) {
    char* at = begin_scalar(text.size());
    std::memcpy(at, text.data(), text.size());
    end_scalar(at + text.size());
}

void TextWriter::begin_object() { open('{'); }
void TextWriter::end_object() { close('}'); }
void TextWriter::begin_array() { open('['); }
void TextWriter::end_array() { close(']'); }

void TextWriter::key(std::string_view name) {
    separate();
    put_quoted(name);
    put(':');
    after_value_ = false;
}

void TextWriter::null() { scalar("null"); }
void TextWriter::boolean(bool value) { scalar(value ? "true" : "false"); }

void TextWriter::unsigned_integer(u64 value) {
    char* at = begin_scalar(k_number_chars);
    end_scalar(std::to_chars(at, at + k_number_chars, value).ptr);
}

void TextWriter::signed_integer(i64 value) {
    char* at = begin_scalar(k_number_chars);
    end_scalar(std::to_chars(at, at + k_number_chars, value).ptr);
}

void TextWriter::number(double value) {
    if (!std::isfinite(value)) return null();
    end_scalar(format_number(begin_scalar(k_number_chars), value));
}

void TextWriter::string(std::string_view text) {
    separate();
    put_quoted(text);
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
    // A key given twice finds its earlier member here, and the later value replaces it.
    Value& member = container[key_];
    member = std::move(value);
    return member;
}

// The address of the stored value is kept until the matching end. It stays valid because new
// values go into the innermost container, so an array with an open child does not grow and move
// its elements.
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

// Recurses once per level of nesting, so stack use grows with the depth of the tree.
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
        // Unsigned and signed integers go separate ways so that values above the i64 range keep
        // their exact digits.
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
    // The returned end pointer sets the length; the buffer has no terminator.
    return std::string(buffer, format_number(buffer, value));
}

}  // namespace veskaloom::json
