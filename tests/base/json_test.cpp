/*
 * Checks that parse_json takes one complete JSON value and refuses input that is empty, cut short,
 * followed by more text or repeats a key within one object.
 */
#include "base/json.hpp"

#include <gtest/gtest.h>

namespace veskaloom {
namespace {

TEST(ParseJson, RefusesRepeatedKeysAndTrailingText) {
    // A key may recur at another depth: the inner `a` gives 2, apart from the outer 1.
    EXPECT_EQ((*parse_json(R"({"a":1,"b":{"a":2}})"))["b"]["a"], 2);
    EXPECT_TRUE(parse_json("{\"a\":[{\"k\":1},{\"k\":2}]} \n\t"));
    for (const char* bad :
         {R"({"a":1,"a":2})", R"({"o":{"k":1,"k":1}})", R"([{"k":1,"k":1}])", "{} x", "{}{}", "", "{"}) {
        EXPECT_TRUE(parse_json(bad).is_error()) << bad;
    }
    EXPECT_EQ(parse_json(R"({"o":{"k":1,"k":1}})").error().to_string(), "duplicate field `k`");
}

}  // namespace
}  // namespace veskaloom
