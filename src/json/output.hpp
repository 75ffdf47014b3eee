#pragma once
// Writing JSON. Every document of the agent is written through `Output`, so that one writer
// serves both of a document's targets: compact text (`TextWriter`, for the status socket and
// the local API) and the generic value tree (`TreeBuilder`, for documents that are embedded in
// others, such as the bug report).
//
// The text is compact (no white space) and follows RFC 8259:
// - integers in decimal; a double in the shortest form that reads back to the same double,
//   always with a fraction or an exponent: plain from 1e-5 up to 1e16 (12.0, 12.345,
//   1000000.0), in exponent notation beyond (1e+21, 1.5e-07); a double that is not finite is
//   written as null;
// - strings with the quotation mark, the reverse solidus and every control character below
//   0x20 escaped (\b \t \n \f \r, else \u00XX); everything else, non-ASCII included, as
//   UTF-8; bytes that are not well-formed UTF-8 (text from outside) are written as U+FFFD,
//   one per maximal ill-formed subsequence.
// Writing never fails and never throws (short of running out of memory). The caller calls the
// events in a well-formed order (a key before each member's value, matched begin and end);
// the writers do not check it.
//
// `Value` is the generic value tree: nlohmann::json, whose objects hold their members in
// byte order of the key (std::map of std::string), so a tree written as text lists its keys
// sorted, whatever order they were added in.

#include <array>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"

namespace veskaloom::json {

using Value = nlohmann::json;

class Output {
public:
    virtual ~Output() = default;

    virtual void begin_object() = 0;
    // The key of the next member of the innermost object.
    virtual void key(std::string_view name) = 0;
    virtual void end_object() = 0;
    virtual void begin_array() = 0;
    virtual void end_array() = 0;

    virtual void null() = 0;
    virtual void boolean(bool value) = 0;
    virtual void unsigned_integer(u64 value) = 0;
    virtual void signed_integer(i64 value) = 0;
    // Not finite: null.
    virtual void number(double value) = 0;
    virtual void string(std::string_view text) = 0;
};

// Appends compact text to a caller-owned string. Tokens are staged in a buffer of its own and
// appended in pieces, so the text is complete in `out` once `flush` ran or the writer is gone.
class TextWriter final : public Output {
public:
    explicit TextWriter(std::string& out) : out_(out) {}
    ~TextWriter() override;
    TextWriter(const TextWriter&) = delete;
    TextWriter& operator=(const TextWriter&) = delete;

    void flush();

    void begin_object() override;
    void key(std::string_view name) override;
    void end_object() override;
    void begin_array() override;
    void end_array() override;
    void null() override;
    void boolean(bool value) override;
    void unsigned_integer(u64 value) override;
    void signed_integer(i64 value) override;
    void number(double value) override;
    void string(std::string_view text) override;

private:
    static constexpr std::size_t k_stage_size = 4096;

    // Where `size` (at most half the stage) more bytes go.
    char* room(std::size_t size) {
        if (k_stage_size - used_ < size) flush();
        return stage_.data() + used_;
    }
    void put(char c) {
        *room(1) = c;
        ++used_;
    }
    void put(std::string_view text);
    void put_quoted(std::string_view text);
    void separate();
    void open(char bracket);
    void close(char bracket);
    // Around every value that is not a container: the comma before it, then room for it.
    char* begin_scalar(std::size_t size);
    void end_scalar(char* end);
    void scalar(std::string_view text);

    std::string& out_;
    std::array<char, k_stage_size> stage_;
    std::size_t used_ = 0;
    // A value or a closed container was just written, so the next member or element needs a comma.
    bool after_value_ = false;
};

// Builds a Value; `take` gives the finished tree (null when nothing was written).
class TreeBuilder final : public Output {
public:
    void begin_object() override;
    void key(std::string_view name) override;
    void end_object() override;
    void begin_array() override;
    void end_array() override;
    void null() override;
    void boolean(bool value) override;
    void unsigned_integer(u64 value) override;
    void signed_integer(i64 value) override;
    void number(double value) override;
    void string(std::string_view text) override;

    Value take() { return std::move(root_); }

private:
    // Puts a value where the next one goes and gives it.
    Value& place(Value value);

    Value root_;
    std::vector<Value*> open_;  // the containers being filled, innermost last
    std::string key_;
};

// Writes a value tree: objects in key order, numbers as their type says.
void write_value(Output& out, const Value& value);

// The compact text of a value tree.
std::string to_text(const Value& value);

// The text of a double as the writer puts it down ("12.0", "0.1", "1e+21"); "null" when not
// finite.
std::string number_text(double value);

}  // namespace veskaloom::json
