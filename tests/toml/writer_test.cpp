#include "toml/writer.hpp"

#include <gtest/gtest.h>

#include "toml/reader.hpp"

namespace veskaloom::toml {
namespace {

TEST(TomlWriter, PlainValuesFirstThenTablesInInsertionOrder) {
    Table root;
    root.set("zeta", Value::integer(1));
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
    const std::string hostile = "a\"\nevil = 1\\\x01\x7f";
    Table root;
    root.set("odd key", Value::string(hostile));
    const auto text = to_text(root);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, "\"odd key\" = \"a\\\"\\nevil = 1\\\\\\u0001\\u007F\"\n");
    const auto back = parse(*text);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->size(), 1u);
    EXPECT_EQ((*back)["odd key"].value_or(std::string()), hostile);
}

TEST(TomlWriter, RefusesTextThatIsNotUtf8) {
    Table root;
    root.set("k", Value::string("\xff"));
    EXPECT_TRUE(to_text(root).is_error());
}

}  // namespace
}  // namespace veskaloom::toml
