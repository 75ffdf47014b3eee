/*
 * Turns a JSON text into a flat token list and walks it with a cursor. While the parser runs, the
 * iterators move the pointer `reached` on and TokenCollector reads it to stamp where each token
 * ends. Codecs and read_value() then take tokens through next(), and error() derives its place
 * from the token before the cursor, so the moment a token is taken decides the reported column.
 * Neither next() nor peek() checks bounds: a caller takes one whole value and stops.
 */
#include "json/input.hpp"

#include <algorithm>
#include <iterator>
#include <optional>

#include "base/utf8.hpp"

namespace veskaloom::json {

namespace {

// Also bounds the recursion of read_value(), which goes one call deeper for each nested container.
constexpr std::size_t k_max_depth = 128;

// Walks the text for nlohmann's parser and records how far it has read, which is where each
// token the parser reports ends (a number is only known to end once the byte after it was read).
class TrackingIterator {
public:
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    // `reached` points to a pointer owned by Reader::parse, because the parser works on copies of
    // the iterator and all of them must report to the same place.
    TrackingIterator(const char* at, const char** reached) : at_(at), reached_(reached) {}
    reference operator*() const { return *at_; }
    TrackingIterator& operator++() {
        *reached_ = ++at_;
        return *this;
    }
    bool operator==(const TrackingIterator& other) const { return at_ == other.at_; }

private:
    const char* at_;
    const char** reached_;
};

bool is_number_byte(char c) {
    return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

// Collects the parser's events as tokens.
class TokenCollector {
public:
    TokenCollector(std::string_view text, const char** reached) : text_(text), reached_(reached) {}

    bool null() {
        add(TokenKind::null);
        return true;
    }
    bool boolean(bool value) {
        add(TokenKind::boolean).boolean = value;
        return true;
    }
    bool number_unsigned(u64 value) {
        add_number(TokenKind::unsigned_integer).unsigned_value = value;
        return true;
    }
    bool number_integer(i64 value) {
        // The parser reports 0 and up as unsigned; what comes here is below 0.
        add_number(TokenKind::signed_integer).signed_value = value;
        return true;
    }
    bool number_float(double value, const std::string&) {
        // Never infinite: the parser refuses 1e400 ("number overflow parsing").
        add_number(TokenKind::number).number = value;
        return true;
    }
    // The parser hands over its own string buffer and allows it to be moved from, which saves a
    // copy; key() does the same.
    bool string(std::string& value) {
        add(TokenKind::string).text = std::move(value);
        return true;
    }
    bool binary(std::vector<std::uint8_t>&) { return false; }  // JSON text has none
    bool key(std::string& value) {
        add(TokenKind::key).text = std::move(value);
        return true;
    }
    bool start_object(std::size_t) { return open(TokenKind::begin_object); }
    bool end_object() { return close(TokenKind::end_object); }
    bool start_array(std::size_t) { return open(TokenKind::begin_array); }
    bool end_array() { return close(TokenKind::end_array); }
    // The parser counts the end of input as one more byte read: for the two bytes "[1" it can
    // report position 3, which the clamp brings back to 2. Returning false stops the parse.
    bool parse_error(std::size_t position, const std::string&, const nlohmann::json::exception& problem) {
        // what(): "[json.exception.parse_error.101] parse error at line 1, column 2: <message>", or
        // "[json.exception.out_of_range.406] <message>"; the place is added as for every error.
        std::string_view what = problem.what();
        if (const auto tag_end = what.find("] "); tag_end != std::string_view::npos)
            what.remove_prefix(tag_end + 2);
        if (what.starts_with("parse error"))
            if (const auto colon = what.find(": "); colon != std::string_view::npos)
                what.remove_prefix(colon + 2);
        // The parser quotes what it last read, which may be a broken byte.
        fail(utf8_lossy(what), std::min(position, text_.size()));
        return false;
    }

    // Set by fail(). The tokens may then break off inside an open container, so parse() looks here
    // before using them.
    std::optional<Error> error;
    std::vector<Token> tokens;

    // Where the value ends: just past its last token.
    std::size_t end() const { return tokens.empty() ? 0 : tokens.back().end; }

private:
    std::size_t reached() const { return static_cast<std::size_t>(*reached_ - text_.data()); }

    // The reference holds until the next add() may move the vector, so callers fill in the value
    // at once.
    Token& add(TokenKind kind) {
        Token& token = tokens.emplace_back();
        token.kind = kind;
        token.end = reached();
        return token;
    }
    Token& add_number(TokenKind kind) {
        Token& token = add(kind);
        if (token.end > 0 && !is_number_byte(text_[token.end - 1])) --token.end;
        return token;
    }
    bool open(TokenKind kind) {
        // Tested before the push, so 128 open containers pass and the 129th is refused, with the
        // place just past its bracket.
        if (open_.size() == k_max_depth) {
            fail("recursion limit exceeded", reached());
            return false;
        }
        // Must come before add(): the current size is the index that the begin token is about to
        // get. An index stays right when the vector grows, where a pointer would not.
        open_.push_back(tokens.size());
        add(kind);
        return true;
    }
    bool close(TokenKind kind) {
        // Again taken before add(), so it is the index of the end token. For `[1]` the tokens are
        // 0, 1 and 2, and token 0 gets close = 2.
        tokens[open_.back()].close = tokens.size();
        open_.pop_back();
        add(kind);
        return true;
    }
    void fail(std::string message, std::size_t at) {
        error = Error(message + " at " + position_text(text_, at), ErrorKind::invalid_data);
    }

    std::string_view text_;
    const char** reached_;
    std::vector<std::size_t> open_;  // indices of the open containers' begin tokens
};

std::string describe(const Token& token) {
    switch (token.kind) {
        case TokenKind::null: return "null";
        case TokenKind::boolean: return token.boolean ? "boolean `true`" : "boolean `false`";
        case TokenKind::unsigned_integer: return "integer `" + std::to_string(token.unsigned_value) + "`";
        case TokenKind::signed_integer: return "integer `" + std::to_string(token.signed_value) + "`";
        case TokenKind::number: return "floating point `" + number_text(token.number) + "`";
        case TokenKind::string:
        case TokenKind::key: {
            Value text = token.text;
            return "string " + to_text(text);
        }
        case TokenKind::begin_array: return "sequence";
        default: return "map";
    }
}

}  // namespace

std::string position_text(std::string_view text, std::size_t end) {
    const std::string_view read = text.substr(0, end);
    const auto lines = static_cast<std::size_t>(std::count(read.begin(), read.end(), '\n'));
    const auto line_start = read.rfind('\n');
    const std::size_t column = line_start == std::string_view::npos ? end : end - line_start - 1;
    return "line " + std::to_string(lines + 1) + " column " + std::to_string(column);
}

Result<Reader> Reader::parse(std::string_view text) {
    const char* reached = text.data();
    TokenCollector collector(text, &reached);
    const TrackingIterator first(text.data(), &reached);
    const TrackingIterator last(text.data() + text.size(), &reached);
    // Not strict: the parser stops after the value, and the rest is checked here so that it is
    // named for what it is.
    const bool parsed =
        nlohmann::json::sax_parse(first, last, &collector, nlohmann::json::input_format_t::json,
                                  /*strict=*/false);
    // Looked at before `parsed`, because it holds the message and the place; the plain text below
    // serves a parse that stopped without recording an error.
    if (collector.error) return std::move(*collector.error);
    if (!parsed) return Error("invalid JSON text", ErrorKind::invalid_data);
    const auto rest = text.find_first_not_of(" \t\n\r", collector.end());
    if (rest != std::string_view::npos)
        return Error("trailing characters at " + position_text(text, rest + 1), ErrorKind::invalid_data);
    return Reader(text, std::move(collector.tokens));
}

// A scalar is passed by next() alone. For a container the cursor jumps past the end token, so
// `[1]` at index 0 leaves it at 3, whatever the size of the contents.
void Reader::skip() {
    const Token& token = next();
    if (token.kind == TokenKind::begin_object || token.kind == TokenKind::begin_array)
        next_ = token.close + 1;
}

Error Reader::error(std::string message) const {
    const std::size_t end = next_ == 0 ? 0 : tokens_[next_ - 1].end;
    return Error(message + " at " + position_text(text_, end), ErrorKind::invalid_data);
}

// `found` supplies the wording alone; the place comes from the cursor. A codec that has merely
// peeked at a token must take it first for the error to point there.
Error Reader::invalid_type(const Token& found, std::string_view expected) const {
    return error("invalid type: " + describe(found) + ", expected " + std::string(expected));
}

Error Reader::invalid_value(const Token& found, std::string_view expected) const {
    return error("invalid value: " + describe(found) + ", expected " + std::string(expected));
}

Error Reader::invalid_length(std::size_t length, std::string_view expected) const {
    return error("invalid length " + std::to_string(length) + ", expected " + std::string(expected));
}

Error Reader::missing_field(std::string_view key) const {
    return error("missing field `" + std::string(key) + "`");
}

Error Reader::duplicate_field(std::string_view key) const {
    return error("duplicate field `" + std::string(key) + "`");
}

// A single name is given without "one of". `names` should not be empty, or the message ends with
// nothing after those words.
Error Reader::unknown_variant(std::string_view found, const std::vector<std::string_view>& names) const {
    std::string message = "unknown variant `" + std::string(found) + "`, expected ";
    if (names.size() == 1) {
        message += "`" + std::string(names[0]) + "`";
    } else {
        message += "one of ";
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (i > 0) message += ", ";
            message += "`" + std::string(names[i]) + "`";
        }
    }
    return error(std::move(message));
}

// Expects the cursor at the start of a value and leaves it just past that value. The token
// references stay valid through the recursion, since a Reader does not change its list after
// parsing.
Result<Value> read_value(Reader& reader) {
    const Token& token = reader.next();
    switch (token.kind) {
        case TokenKind::begin_object: {
            Value object = Value::object();
            while (reader.peek().kind == TokenKind::key) {
                const Token& key = reader.next();
                // Checked before the member's value is read, so the error points just past the
                // repeated key: column 10 in {"a":1,"a":2}. Without the check emplace() would
                // silently keep the first value.
                if (object.contains(key.text)) return reader.duplicate_field(key.text);
                Value member = VK_TRY(read_value(reader));
                object.emplace(key.text, std::move(member));
            }
            // Takes the end token that the loop only peeked at; otherwise the enclosing container
            // would take it for its own.
            reader.next();
            return object;
        }
        case TokenKind::begin_array: {
            Value array = Value::array();
            while (reader.peek().kind != TokenKind::end_array) array.push_back(VK_TRY(read_value(reader)));
            reader.next();
            return array;
        }
        case TokenKind::string: return Value(token.text);
        case TokenKind::unsigned_integer: return Value(token.unsigned_value);
        case TokenKind::signed_integer: return Value(token.signed_value);
        case TokenKind::number: return Value(token.number);
        case TokenKind::boolean: return Value(token.boolean);
        // At the start of a value this is null: keys and end tokens are consumed by the container
        // loops above.
        default: return Value(nullptr);
    }
}

// The tree owns copies of its strings, so `text` need not outlive the call, unlike with a Reader
// that is kept.
Result<Value> parse_value(std::string_view text) {
    Reader reader = VK_TRY(Reader::parse(text));
    return read_value(reader);
}

}  // namespace veskaloom::json
