/*
 * Builds tables in memory, turns them into text and compares the result exactly, covering layout,
 * escaping and the values the writer refuses. Output is a Result, so a refusal arrives as an error
 * and not as partial text. The escaping test also parses the text again to prove that nothing
 * leaked out of its string.
 */
#include "toml/writer.hpp"

#include <gtest/gtest.h>

#include "toml/reader.hpp"

namespace veskaloom::toml {
namespace {

TEST(TomlWriter, PlainValuesFirstThenTablesInInsertionOrder) {
    Table root;
    root.set("zeta", Value::integer(1));
    // The row is pushed through this reference after the root has gained two more keys, so the
    // reference must stay valid while the table grows. The empty `proxy` array has no rows to head
    // and is written among the plain values as `[]`.
    auto& rows = root.set("tunnel", Value::table_array({})).tables();
    root.set("proxy", Value::table_array({}));
    root.set("alpha", Value::boolean(false));
    Table row;
    row.set("id", Value::string("7"));
    Table to;
    to.set("tcp", Value::string("v2"));
    row.set("to", Value::table(std::move(to)));
    rows.push_back(std::move(row));
    EXPECT_EQ(*to_text(root),
              "zeta = 1\nproxy = []\nalpha = false\n"
              "\n[[tunnel]]\nid = \"7\"\n\n[tunnel.to]\ntcp = \"v2\"\n");
}

TEST(TomlWriter, StringsAndKeysCannotBreakOutOfTheirPlace) {
    // A quote and a line break followed by what looks like another key, then a backslash and two
    // control characters that TOML does not allow raw.
    const std::string hostile = "a\"\nevil = 1\\\x01\x7f";
    Table root;
    root.set("odd key", Value::string(hostile));
    const auto text = to_text(root);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, "\"odd key\" = \"a\\\"\\nevil = 1\\\\\\u0001\\u007F\"\n");
    const auto back = parse(*text);
    ASSERT_TRUE(back.has_value());
    // One key in the parsed table shows that `evil` stayed inside the string.
    EXPECT_EQ(back->size(), 1u);
    EXPECT_EQ((*back)["odd key"].value_or(std::string()), hostile);
}

TEST(TomlWriter, RefusesTextThatIsNotUtf8) {
    Table root;
    // The byte 0xFF occurs in no valid UTF-8 sequence.
    root.set("k", Value::string("\xff"));
    EXPECT_TRUE(to_text(root).is_error());
}

TEST(TomlWriter, RefusesUnsignedIntegersAboveTheSignedRange) {
    constexpr std::uint64_t largest = 9223372036854775807u;
    Table fits;
    fits.set("k", Value::unsigned_integer(largest));
    EXPECT_EQ(to_text(fits).value_or(""), "k = 9223372036854775807\n");

    // 2^63, one past the signed limit. The sum is unsigned, so it does not overflow.
    const Value beyond = Value::unsigned_integer(largest + 1);
    const std::string refused = "cannot write TOML: integer 9223372036854775808 is larger than TOML allows";
    Table plain;
    plain.set("k", beyond);
    Table in_array;
    in_array.set("k", Value::array({Value::integer(1), beyond}));
    Table nested;
    Table inner;
    inner.set("k", beyond);
    nested.set("t", Value::table_array({inner}));
    // The same value directly in the root, inside an array and inside a table row: the check has
    // to reach every one of these depths and give the same message.
    for (const Table* root : {&plain, &in_array, &nested}) {
        Result<std::string> text = to_text(*root);
        ASSERT_TRUE(text.is_error());
        EXPECT_EQ(text.error().to_string(), refused);
    }
}

}  // namespace
}  // namespace veskaloom::toml
