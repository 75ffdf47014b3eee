/*
 * Builds TOML text from trees of Value and Table. Leaf values and inline arrays are turned into
 * text as soon as they are made, while tables and arrays of tables stay as trees until they are
 * written. A value that TOML cannot hold is still built, but carries a problem text. to_text first
 * searches the whole tree for such a text, then writes the blocks recursively, and last checks the
 * finished output for valid UTF-8.
 */
#include "toml/writer.hpp"

#include <cstdio>
#include <limits>

#include "base/utf8.hpp"

namespace veskaloom::toml {

Value::Value(Kind kind, std::string text, std::vector<Table> tables)
    : kind_(kind), text_(std::move(text)), tables_(std::move(tables)) {}

Value Value::text(std::string toml_text) { return Value(Kind::inline_text, std::move(toml_text), {}); }
Value Value::string(std::string_view value) { return text(format_string(value)); }
Value Value::integer(std::int64_t value) { return text(std::to_string(value)); }
// Cannot fail itself: the digits are kept and the problem is only recorded for to_text.
// 9223372036854775807 passes, 9223372036854775808 gets a problem.
Value Value::unsigned_integer(std::uint64_t value) {
    Value written = text(std::to_string(value));
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        written.problem_ = "integer " + written.text_ + " is larger than TOML allows";
    return written;
}
Value Value::boolean(bool value) { return text(value ? "true" : "false"); }

namespace {

// Declared ahead because the two overloads call each other, one step down the tree at a time.
const std::string* first_problem(const Table& table);

// Depth-first search. The pointer refers to a string inside the tree, so it is valid only while
// that tree lives unchanged; null means no problem was found.
const std::string* first_problem(const Value& value) {
    if (!value.problem().empty()) return &value.problem();
    for (const Table& inner : value.tables()) {
        if (const std::string* problem = first_problem(inner)) return problem;
    }
    return nullptr;
}

const std::string* first_problem(const Table& table) {
    for (const auto& entry : table.entries()) {
        if (const std::string* problem = first_problem(entry.second)) return problem;
    }
    return nullptr;
}

}  // namespace

Value Value::array(const std::vector<Value>& items) {
    std::string joined = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) joined += ", ";
        joined += items[i].to_inline();
    }
    Value written = text(joined + "]");
    // The items live on only as joined text, so a problem in one of them, or in a table nested in
    // it, would be lost unless it is copied here. The first one found is kept.
    for (const Value& item : items) {
        if (const std::string* problem = first_problem(item)) {
            written.problem_ = *problem;
            break;
        }
    }
    return written;
}

Value Value::table(Table table) {
    // as_table() reads the front element, so a value of this kind must hold one table. It is moved
    // in with push_back because an initializer list would copy it.
    std::vector<Table> one;
    one.push_back(std::move(table));
    return Value(Kind::table, {}, std::move(one));
}

Value Value::table_array(std::vector<Table> tables) {
    return Value(Kind::table_array, {}, std::move(tables));
}

namespace {

std::string inline_table(const Table& table) {
    if (table.empty()) return "{}";
    std::string out = "{ ";
    bool first = true;
    // Calls back into to_inline for nested values, so a = 1 and a sub-table b with c = 2 give { a
    // = 1, b = { c = 2 } }.
    for (const auto& [key, value] : table.entries()) {
        if (!first) out += ", ";
        first = false;
        out += format_key(key) + " = " + value.to_inline();
    }
    return out + " }";
}

}  // namespace

std::string Value::to_inline() const {
    switch (kind_) {
        case Kind::inline_text: return text_;
        case Kind::table: return inline_table(as_table());
        case Kind::table_array: {
            std::string out = "[";
            for (std::size_t i = 0; i < tables_.size(); ++i) {
                if (i > 0) out += ", ";
                out += inline_table(tables_[i]);
            }
            return out + "]";
        }
    }
    // Each enumerator has returned above; this only gives the function a result after the switch.
    return text_;
}

// Appends without looking for an equal key, so keeping keys unique is up to the caller.
Value& Table::set(std::string key, Value value) {
    entries_.emplace_back(std::move(key), std::move(value));
    return entries_.back().second;
}

namespace {

// An array of tables without elements cannot be a [[block]]; it is written as `key = []`.
bool written_inline(const Value& value) {
    return value.kind() == Value::Kind::inline_text ||
           (value.kind() == Value::Kind::table_array && value.tables().empty());
}

// path is the dotted header path with its keys already formatted, empty for the root. A table "a
// b" below tunnels gets the header [tunnels."a b"].
void write_table(const Table& table, const std::string& path, std::string& out) {
    for (const auto& [key, value] : table.entries()) {
        if (written_inline(value)) out += format_key(key) + " = " + value.to_inline() + "\n";
    }
    for (const auto& [key, value] : table.entries()) {
        if (written_inline(value)) continue;
        std::string child = path.empty() ? format_key(key) : path + "." + format_key(key);
        if (value.kind() == Value::Kind::table) {
            // The blank line separates blocks; the check keeps the document from starting with
            // one.
            if (!out.empty()) out += "\n";
            out += "[" + child + "]\n";
            write_table(value.as_table(), child, out);
        } else {
            for (const auto& element : value.tables()) {
                if (!out.empty()) out += "\n";
                out += "[[" + child + "]]\n";
                // An element is written with all its sub-tables before the next header, because
                // TOML attaches [path.sub] to the latest [[path]] element.
                write_table(element, child, out);
            }
        }
    }
}

}  // namespace

Result<std::string> to_text(const Table& root) {
    if (const std::string* problem = first_problem(root))
        return Error("cannot write TOML: " + *problem, ErrorKind::invalid_data);
    std::string out;
    write_table(root, {}, out);
    // format_string copies bytes from 0x80 up unchanged, so one check of the output covers keys,
    // strings and ready-made value text alike.
    if (!is_valid_utf8(out)) {
        return Error("cannot write TOML: a string is not valid UTF-8", ErrorKind::invalid_data);
    }
    return out;
}

std::string format_string(std::string_view value) {
    std::string out;
    out.reserve(value.size() + 2);
    out += '"';
    for (char c : value) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default: {
                // Where char is signed, bytes from 0x80 up are negative and would pass for control
                // characters without this cast.
                const auto byte = static_cast<unsigned char>(c);
                if (byte < 0x20 || byte == 0x7f) {
                    char escape[8];
                    std::snprintf(escape, sizeof escape, "\\u%04X", byte);
                    out += escape;
                } else {
                    out += c;
                }
            }
        }
    }
    out += '"';
    return out;
}

std::string format_key(std::string_view key) {
    auto bare = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
               c == '_';
    };
    // The loop below would find nothing to object to in an empty key and return it bare, leaving
    // no key before the equals sign.
    if (key.empty()) return format_string(key);
    for (char c : key) {
        if (!bare(c)) return format_string(key);
    }
    return std::string(key);
}

}  // namespace veskaloom::toml
