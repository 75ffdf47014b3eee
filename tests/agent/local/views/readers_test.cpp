/*
 * Checks two JSON readers, read_ui_file and read_created, with one accepting and one refusing test
 * each. Both take an object or an array holding the fields in order, and both report a refusal
 * with its line and column. The refusal tests compare the whole message, so rewording an error or
 * stopping at another character counts as a change in behaviour.
 */
#include <gtest/gtest.h>

#include <limits>

#include "agent/local/views/bug_report_parts.hpp"
#include "agent/local/views/ui_file.hpp"

namespace veskaloom::local::views {
namespace {

// A template, so the same helper serves the results of both readers, a UiFile and a plain u64. An
// accepted text gives "read", which matches none of the expected errors.
template <typename T>
std::string error_of(const Result<T>& read) {
    return read.is_error() ? read.error().to_string() : "read";
}

TEST(ReadUiFile, Reads) {
    const std::string token(64, 'a');
    struct Case {
        std::string_view name;
        std::string text;
        UiFile file;
    };
    // Port and pid may be missing or null, with the same empty result, while unknown keys are
    // skipped with their nested content. The reader takes format 2 and a one-letter token as they
    // are, so a caller that needs a certain format or token length must check it. The last case
    // holds the largest port and pid that fit, 65535 and 4294967295.
    const Case cases[] = {
        {"format and token only",
         R"({"format":1,"token":")" + token + R"("})",
         {1, token, std::nullopt, std::nullopt}},
        {"as the server writes it",
         "{\n  \"format\": 1,\n  \"token\": \"" + token + "\",\n  \"port\": 47800,\n  \"pid\": 4242\n}",
         {1, token, 47800, 4242}},
        {"nulls, an extra key and white space around",
         " \r\n\t{\"pid\":null,\"extra\":{\"a\":[1,null]},\"token\":\"x\",\"format\":2,\"port\":null} \n",
         {2, "x", std::nullopt, std::nullopt}},
        {"the array form", R"([1,"x",65535,4294967295])", {1, "x", 65535, 4294967295u}},
    };
    for (const Case& c : cases) {
        const auto file = read_ui_file(c.text);
        // The message reads the error only if the assertion fails, and the test ends there, before
        // the result is dereferenced.
        ASSERT_TRUE(file) << c.name << ": " << file.error().to_string();
        EXPECT_EQ(*file, c.file) << c.name;
    }
}

TEST(ReadUiFile, RefusalsNameTheirReason) {
    struct Case {
        std::string_view name;
        std::string_view text;
        std::string_view error;
    };
    // The array form is stricter than the object form: all four places must be present, with null
    // for an unset port or pid, so three values are refused. A missing field is reported at the
    // closing brace, which is character 12 in {"format":1}. Trailing text is reported at its first
    // character that is not white space, here the x at column 26.
    const Case cases[] = {
        {"no token", R"({"format":1})", "missing field `token` at line 1 column 12"},
        {"no format", R"({"token":"x","port":1})", "missing field `format` at line 1 column 22"},
        {"a key twice", R"({"format":1,"token":"x","token":"y"})",
         "duplicate field `token` at line 1 column 31"},
        {"a port beyond 16 bits", R"({"format":1,"token":"x","port":65536})",
         "invalid value: integer `65536`, expected u16 at line 1 column 36"},
        {"a negative pid", R"({"format":1,"token":"x","pid":-1})",
         "invalid value: integer `-1`, expected u32 at line 1 column 32"},
        {"a pid as text", R"({"format":1,"token":"x","pid":"7"})",
         "invalid type: string \"7\", expected u32 at line 1 column 33"},
        {"a fraction", R"({"format":1.0,"token":"x"})",
         "invalid type: floating point `1.0`, expected u32 at line 1 column 13"},
        {"three values", R"([1,"x",null])",
         "invalid length 3, expected struct UiFile with 4 elements at line 1 column 12"},
        {"five values", R"([1,"x",null,null,null])",
         "invalid length 5, expected struct UiFile with 4 elements at line 1 column 22"},
        {"null", "null", "invalid type: null, expected struct UiFile at line 1 column 4"},
        {"a string", R"("format")",
         "invalid type: string \"format\", expected struct UiFile at line 1 column 8"},
        {"trailing text", R"({"format":1,"token":"x"} x)", "trailing characters at line 1 column 26"},
        {"not JSON", R"({"format":1,)",
         "syntax error while parsing object key - unexpected end of input; expected string literal at line 1 "
         "column 12"},
    };
    for (const Case& c : cases) EXPECT_EQ(error_of(read_ui_file(c.text)), c.error) << c.name;
}

TEST(ReadCreated, Reads) {
    // Members other than id are skipped wherever they stand and however deeply they nest, and
    // white space is allowed on both sides of the body. Zero is an ordinary id.
    const std::pair<std::string_view, u64> cases[] = {
        {R"({"id":42})", 42},          {R"({"id":42,"links":[1,{"a":null}]})", 42},
        {R"({"more":"x","id":0})", 0}, {"[42]", 42},
        {" \t\r\n{\"id\":7} \r\n", 7}, {R"({"id":18446744073709551615})", std::numeric_limits<u64>::max()},
    };
    for (const auto& [body, id] : cases) {
        const auto read = read_created(body);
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
    // Two kinds of refusal are told apart. A negative integer is an "invalid value", and so is -0,
    // although the message prints it as 0. A number read as floating point is an "invalid type"
    // even when it is whole: 4e1 is reported as 40.0, and 2^64, one above the largest id, has
    // already become a floating point number.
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
