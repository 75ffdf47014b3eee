/*
 * Checks read_ui_file, which turns JSON text into a format, a token and an optional port and pid,
 * or into an error. One table pairs accepted texts with the exact result, the other pairs refused
 * texts with the exact message. Messages are compared whole, with line and column, so any change
 * of wording in the reader must be repeated here.
 */
#include "agent/local/ui_file.hpp"

#include <gtest/gtest.h>

namespace veskaloom::local {
namespace {

std::string error_of(const Result<UiFile>& read) {
    // A text that is wrongly accepted gives "read", which matches no expected message, so the row
    // fails without asking a good result for its error.
    return read.is_error() ? read.error().to_string() : "read";
}

TEST(ReadUiFile, Reads) {
    const std::string token(64, 'a');
    struct Case {
        std::string_view name;
        std::string text;
        UiFile file;
    };
    // In the object form the order of keys is free, unknown keys are skipped, and a null port or
    // pid equals an absent one. The array form goes by position: format, token, port, pid. Its
    // last two values are the largest u16 and u32.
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
    // The column is where the reader noticed the problem: a missing field only at the closing
    // brace, column 12 of the first text, a repeated key at the end of its second name.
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

}  // namespace
}  // namespace veskaloom::local
