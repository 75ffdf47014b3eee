/*
 * Pins down which texts the JSON reader accepts and how it refuses the others. Refusals are
 * compared as whole messages, so a change of wording, of position or of the underlying parser's
 * own syntax errors fails here. The position helper is also tested by itself.
 */
#include "json/input.hpp"

#include <gtest/gtest.h>

namespace veskaloom::json {
namespace {

TEST(JsonInput, ReadsOneValueWithWhiteSpaceAround) {
    EXPECT_EQ((*parse_value(R"({"a":1,"b":{"a":2}})"))["b"]["a"], 2);
    EXPECT_EQ(*parse_value(" \n\t[1, -2, 3.5, \"x\", true, null] \r\n"),
              Value::array({1u, -2, 3.5, "x", true, nullptr}));
    EXPECT_EQ(parse_value("18446744073709551615")->get<u64>(), 18446744073709551615u);
    // One more than a u64 can hold: the number is read as floating point, not refused.
    EXPECT_TRUE(parse_value("18446744073709551616")->is_number_float());
    // 128 levels is the deepest nesting accepted; the refusals below try 129.
    EXPECT_TRUE(parse_value(std::string(128, '[') + std::string(128, ']')));
}

TEST(JsonInput, RefusalsSayWhatAndWhere) {
    struct Case {
        std::string_view name;
        std::string text;
        std::string error;
    };
    // For a repeated key the column is that of its closing quote: in the first case the second "a"
    // takes up columns 8 to 10.
    const Case cases[] = {
        {"repeated key", R"({"a":1,"a":2})", "duplicate field `a` at line 1 column 10"},
        {"repeated nested key", "{\"o\":\n{\"k\":1,\"k\":1}}", "duplicate field `k` at line 2 column 10"},
        {"repeated key in an array", R"([{"k":1,"k":1}])", "duplicate field `k` at line 1 column 11"},
        {"trailing text", "{} x", "trailing characters at line 1 column 4"},
        {"second document", "{}\n{}", "trailing characters at line 2 column 1"},
        {"text after a number", "12x", "trailing characters at line 1 column 3"},
        {"too deep", std::string(129, '['), "recursion limit exceeded at line 1 column 129"},
        {"beyond a double", "[1, -1e400]", "number overflow parsing '-1e400' at line 1 column 10"},
        {"empty", "",
         "syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal at "
         "line 1 "
         "column 0"},
        {"unfinished", "{\"a\":",
         "syntax error while parsing value - unexpected end of input; expected '[', '{', or a "
         "literal at line 1 column 5"},
        {"bad UTF-8 in a string", "\"\xff\"",
         "syntax error while parsing value - invalid string: ill-formed UTF-8 "
         "byte; last read: '\"\xef\xbf\xbd' at line 1 column 2"},
    };
    for (const Case& c : cases) {
        auto value = parse_value(c.text);
        // ASSERT, because the next lines read an error that a successful result would not have.
        ASSERT_TRUE(value.is_error()) << c.name;
        EXPECT_EQ(value.error().to_string(), c.error) << c.name;
        EXPECT_EQ(value.error().kind(), ErrorKind::invalid_data) << c.name;
    }
}

TEST(JsonInput, PositionsCountLinesAndBytes) {
    EXPECT_EQ(position_text("", 0), "line 1 column 0");
    EXPECT_EQ(position_text("{}", 2), "line 1 column 2");
    EXPECT_EQ(position_text("{\n  \"a\"", 7), "line 2 column 5");
    EXPECT_EQ(position_text("{\n", 2), "line 2 column 0");
}

}  // namespace
}  // namespace veskaloom::json
