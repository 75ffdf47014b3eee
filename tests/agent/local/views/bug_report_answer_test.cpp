/*
 * Exercises read_created, which takes an unsigned 64-bit id out of a JSON body and otherwise
 * returns an error. One test lists bodies that must be read, the other lists bodies that must be
 * refused together with the full error text, including line and column. A change in wording or in
 * where the reader stops therefore fails the test.
 */
#include <gtest/gtest.h>

#include <limits>

#include "agent/local/views/bug_report_parts.hpp"

namespace veskaloom::local::views {
namespace {

// A body that was accepted gives "read", so a missing refusal shows up as a plain text mismatch
// and error() is asked for only when there is one.
std::string error_of(const Result<u64>& read) { return read.is_error() ? read.error().to_string() : "read"; }

TEST(ReadCreated, Reads) {
    // The id may stand in an object among unknown members or alone in a one-element array. The
    // last case is 2^64 - 1, the largest value that fits.
    const std::pair<std::string_view, u64> cases[] = {
        {R"({"id":42})", 42},          {R"({"id":42,"links":[1,{"a":null}]})", 42},
        {R"({"more":"x","id":0})", 0}, {"[42]", 42},
        {" \t\r\n{\"id\":7} \r\n", 7}, {R"({"id":18446744073709551615})", std::numeric_limits<u64>::max()},
    };
    for (const auto& [body, id] : cases) {
        const auto read = read_created(body);
        // The streamed message is evaluated only on failure, when an error exists. ASSERT leaves
        // the test there, before the next line dereferences the result.
        ASSERT_TRUE(read) << body << ": " << read.error().to_string();
        EXPECT_EQ(*read, id) << body;
    }
}

TEST(ReadCreated, RefusalsNameTheirReason) {
    struct Case {
        std::string_view name;
        std::string_view body;
        std::string_view error;
    };
    // Columns count from 1 and name the last character consumed. In {"id":-1} the digit 1 is
    // character 8, and in the body with two ids the closing quote of the second key is character
    // 13. An empty body has consumed nothing, hence column 0.
    const Case cases[] = {
        {"negative", R"({"id":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 8"},
        {"minus zero", R"({"id":-0})", "invalid value: integer `0`, expected u64 at line 1 column 8"},
        {"a fraction", R"({"id":42.0})",
         "invalid type: floating point `42.0`, expected u64 at line 1 column 10"},
        {"an exponent", R"({"id":4e1})",
         "invalid type: floating point `40.0`, expected u64 at line 1 column 9"},
        {"beyond 64 bits", R"({"id":18446744073709551616})",
         "invalid type: floating point `1.8446744073709552e+19`, expected u64 at line 1 column 26"},
        {"a plus sign", R"({"id":+42})",
         "syntax error while parsing value - invalid literal; last read: '\"id\":+' at line 1 column 7"},
        {"a string", R"({"id":"42"})", "invalid type: string \"42\", expected u64 at line 1 column 10"},
        {"twice", R"({"id":42,"id":42})", "duplicate field `id` at line 1 column 13"},
        {"empty object", "{}", "missing field `id` at line 1 column 2"},
        {"empty array", "[]", "invalid length 0, expected struct Created with 1 element at line 1 column 2"},
        {"a second element", "[42,43]",
         "invalid length 2, expected struct Created with 1 element at line 1 column 7"},
        {"a string body", R"("42")",
         "invalid type: string \"42\", expected struct Created at line 1 column 4"},
        {"a number body", "42", "invalid type: integer `42`, expected struct Created at line 1 column 2"},
        {"a boolean body", "true",
         "invalid type: boolean `true`, expected struct Created at line 1 column 4"},
        {"a null body", "null", "invalid type: null, expected struct Created at line 1 column 4"},
        {"trailing text", R"({"id":42}x)", "trailing characters at line 1 column 10"},
        {"empty", "",
         "syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal at "
         "line 1 column 0"},
    };
    for (const Case& c : cases) EXPECT_EQ(error_of(read_created(c.body)), c.error) << c.name;
}

}  // namespace
}  // namespace veskaloom::local::views
