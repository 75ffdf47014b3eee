#pragma once
// Parsing TOML text (TOML 1.1 through toml++) and reporting a problem at its place in the text:
//
//     TOML parse error at line 5, column 17
//       |
//     5 | udp_idle_secs = 1.5
//       |                 ^^^
//     invalid type: floating point `1.5`, expected u64
//
// The message texts of the record mapper (record.hpp) are built here too, so that hand-written
// value parsers word their complaints the same way.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/outcome.hpp"
#include "base/result.hpp"
#include "toml/tomlpp.hpp"

namespace veskaloom::toml {

// A complaint about a key or value, with the region of the text it is about. A region whose
// begin line is 0 is unknown; the message is then shown alone.
struct Problem {
    std::string message;
    ::toml::source_region where;
};

// What a value parser gives: nothing on success, else the problem.
using DecodeOutcome = Outcome<void, Problem>;

// Parses a whole document. A syntax error (a repeated key or table included) comes back
// rendered with its line, column, the line and a caret; so does a hexadecimal float, which the
// unreleased language that toml++ follows allows and TOML 1.1 does not.
Result<::toml::table> parse(std::string_view text);

// The byte offset of a position the reader reports: lines count from 1, columns count code
// points from 1, and the first line's columns start after a byte order mark. A position
// beyond the text gives its end.
std::size_t offset_of(std::string_view text, ::toml::source_position position);

// The description of a problem in `text`: the positioned block above, or the message alone.
std::string render(const Problem& problem, std::string_view text);

// Message texts.
// A list of names in backquotes: "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string expected_list(std::span<const std::string_view> names);
// What a value is, as the messages name it: "integer `5`", "string \"x\"", "map", "sequence".
std::string describe(const ::toml::node& value);
std::string unknown_field(std::string_view key, std::span<const std::string_view> fields);
std::string missing_field(std::string_view key);
std::string invalid_type(const ::toml::node& value, std::string_view expected);
std::string invalid_value(const ::toml::node& value, std::string_view expected);
std::string unknown_variant(std::string_view found, std::span<const std::string_view> variants);

// A problem placed at a value.
Problem problem_at(const ::toml::node& value, std::string message);

}  // namespace veskaloom::toml
