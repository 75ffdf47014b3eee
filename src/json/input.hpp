#pragma once
// Reading JSON strictly. A text is parsed whole first (nlohmann/json's parser, RFC 8259, UTF-8
// checked) into a flat list of tokens that remember where they end; readers then take the
// tokens in order, so every error names the line and column where reading stopped, as in
// "missing field `proto` at line 1 column 57".
//
// Document-wide rules: the text holds exactly one value, with only white space after it
// ("trailing characters"); containers nest at most 128 deep ("recursion limit exceeded"). The
// rules for records (members in any order, unknown members skipped, repeated, missing and
// mistyped members refused) are in json/record.hpp; a generic value refuses a key given twice
// in one object.
//
// Documents are read with json::read_text and a record (json/record.hpp); a text of any shape
// with parse_value. Reader and Token are for writing codecs.
//
// Error texts (all of kind invalid_data), each followed by " at line L column C":
//   invalid type: <found>, expected <what>     found: null, boolean `true`, integer `7`,
//   invalid value: <found>, expected <what>           floating point `1.5`, string "x",
//   invalid length <n>, expected <what>               sequence, map
//   missing field `k`, duplicate field `k`, unknown variant `x`, expected one of `a`, `b`
//   trailing characters, recursion limit exceeded, and the parser's own messages (syntax
//   errors, "number overflow parsing '1e400'").

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "json/output.hpp"

namespace veskaloom::json {

enum class TokenKind : u8 {
    begin_object,
    end_object,
    begin_array,
    end_array,
    key,
    string,
    unsigned_integer,  // 0 and up, within u64
    signed_integer,    // below 0, within i64
    number,            // a fraction, an exponent, or an integer beyond 64 bits
    boolean,
    null,
};

struct Token {
    TokenKind kind = TokenKind::null;
    bool boolean = false;
    u64 unsigned_value = 0;
    i64 signed_value = 0;
    double number = 0;
    std::string text;       // key and string
    std::size_t end = 0;    // byte offset just past the token
    std::size_t close = 0;  // begin_object, begin_array: index of the matching end token
};

// The tokens of one text, taken in order. It refers to the text, which must outlive it.
class Reader {
public:
    // Parses the whole text; a syntax error, trailing text or too deep nesting fails here.
    static Result<Reader> parse(std::string_view text);

    const Token& peek() const { return tokens_[next_]; }
    const Token& next() { return tokens_[next_++]; }
    // Passes over one whole value, whatever it holds.
    void skip();

    // An error positioned just past the token taken last.
    Error error(std::string message) const;

    Error invalid_type(const Token& found, std::string_view expected) const;
    Error invalid_value(const Token& found, std::string_view expected) const;
    Error invalid_length(std::size_t length, std::string_view expected) const;
    Error missing_field(std::string_view key) const;
    Error duplicate_field(std::string_view key) const;
    Error unknown_variant(std::string_view found, const std::vector<std::string_view>& names) const;

private:
    Reader(std::string_view text, std::vector<Token> tokens) : text_(text), tokens_(std::move(tokens)) {}

    std::string_view text_;
    std::vector<Token> tokens_;
    std::size_t next_ = 0;
};

// "line L column C" of the byte offset `end` (just past the last byte read); columns count
// bytes from 1, and 0 stands for the start of a line.
std::string position_text(std::string_view text, std::size_t end);

// Reads one value as a tree; refuses a key given twice in one object.
Result<Value> read_value(Reader& reader);

// A whole text as a value tree (the generic form of any document from a file or a peer).
Result<Value> parse_value(std::string_view text);

}  // namespace veskaloom::json
