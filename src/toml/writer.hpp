#pragma once
// Field-ordered TOML writer. A Table keeps its entries in the order they were added (toml++'s
// own printer sorts keys, which would scramble the field order of our state files). Within one
// table, plain values come first, then sub-tables and arrays of tables, each group in insertion
// order, because TOML cannot put a plain key after a table header.
//
//     toml::Table root;
//     root.set("config_version", toml::Value::integer(3));
//     auto& rows = root.set("tunnels", toml::Value::table_array({})).tables();
//     ...
//     Result<std::string> text = toml::to_text(root);

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace veskaloom::toml {

class Table;

// One value as the writer puts it down: TOML text written inline, a sub-table, or an array of
// tables (one [[block]] per element).
class Value {
public:
    enum class Kind { inline_text, table, table_array };

    static Value text(std::string toml_text);  // already valid TOML value text
    static Value string(std::string_view value);
    static Value integer(std::int64_t value);
    static Value unsigned_integer(std::uint64_t value);
    static Value boolean(bool value);
    // An inline array of the items, written as they are written inline.
    static Value array(const std::vector<Value>& items);
    static Value table(Table table);
    static Value table_array(std::vector<Table> tables);

    Kind kind() const { return kind_; }
    const std::string& inline_text() const { return text_; }
    Table& as_table() { return tables_.front(); }
    const Table& as_table() const { return tables_.front(); }
    std::vector<Table>& tables() { return tables_; }
    const std::vector<Table>& tables() const { return tables_; }

    // The value written inline: a sub-table as { k = v }, an array of tables as [{ ... }].
    std::string to_inline() const;

    // Why this value cannot be written as TOML (empty when it can); to_text reports it.
    const std::string& problem() const { return problem_; }

private:
    Value(Kind kind, std::string text, std::vector<Table> tables);

    Kind kind_;
    std::string text_;
    std::vector<Table> tables_;
    std::string problem_;
};

class Table {
public:
    // Appends an entry; returns the stored value, which stays in place while more entries are
    // added, so that nested tables can be filled later.
    Value& set(std::string key, Value value);

    const std::deque<std::pair<std::string, Value>>& entries() const { return entries_; }
    bool empty() const { return entries_.empty(); }

private:
    std::deque<std::pair<std::string, Value>> entries_;  // stable references for set()
};

// The document text of a root table. Fails when a value cannot be written as TOML: a string
// that is not valid UTF-8, an unsigned integer above 2^63 - 1 (TOML integers are 64-bit signed,
// so a reader would refuse the file).
Result<std::string> to_text(const Table& root);

// A TOML basic string in double quotes: quote, backslash and control characters escaped, so
// that no text can end the string or start a new key.
std::string format_string(std::string_view value);
// A key: bare when it is made of letters, digits, '-' and '_', else a basic string.
std::string format_key(std::string_view key);

}  // namespace veskaloom::toml
