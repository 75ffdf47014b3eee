/*
 * Checks how a Record turns a C++ struct into JSON and back, and the exact words of its refusals.
 * Two records, one nested in the other, describe the sample structs; the tests hand them to
 * write_text, to_value and read_text and compare whole structs or whole messages. The order in
 * which members are added counts twice: it is the order of the written text and the position of
 * each value in the array form.
 */
#include "json/record.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace veskaloom::json {
namespace {

enum class Colour { red, green };

// The shape of the enumeration tables the TOML mapper offers.
struct ColourNames {
    using value_type = Colour;
    // An empty result marks the name as unknown; `blue` then ends in the refusal that lists the
    // entries of names().
    std::optional<Colour> from_name(std::string_view name) const {
        if (name == "red") return Colour::red;
        if (name == "green") return Colour::green;
        return std::nullopt;
    }
    // Only red is tested for, so a third enumerator would be written as green: from_name, name and
    // names have to grow together.
    std::string_view name(Colour colour) const { return colour == Colour::red ? "red" : "green"; }
    const std::vector<std::string_view>& names() const {
        static const std::vector<std::string_view> all{"red", "green"};
        return all;
    }
    std::string_view expected() const { return "enum Colour"; }
};
const ColourNames k_colours;

struct Leg {
    std::string state;
    std::optional<double> rtt_ms;
    bool operator==(const Leg&) const = default;
};

struct Row {
    u64 id = 0;
    std::optional<u16> pop;
    Leg leg;
    std::vector<std::optional<double>> history;
    Colour colour = Colour::red;
    Value extra;
    std::optional<std::string> note;
    bool operator==(const Row&) const = default;
};

// Built on the first call and kept until the program ends, so the reference stays valid. An empty
// rtt_ms is left out of an object but keeps its place in an array, as null.
const Record<Leg>& leg_record() {
    static const auto record = Record<Leg>("Leg")
                                   .required("state", &Leg::state, string())
                                   .skippable("rtt_ms", &Leg::rtt_ms, number());
    return record;
}

// An empty nullable member is written as null, an empty skippable one is dropped, and a defaulted
// one is written regardless but may be missing from an object. The seven members are the "7
// elements" quoted when an array is too short.
const Record<Row>& row_record() {
    static const auto record = Record<Row>("Row")
                                   .required("id", &Row::id, unsigned_integer<u64>())
                                   .nullable("pop", &Row::pop, unsigned_integer<u16>())
                                   .required("leg", &Row::leg, leg_record())
                                   .required("history", &Row::history, list_of(optional_of(number())))
                                   .defaulted("colour", &Row::colour, enumeration(k_colours))
                                   .defaulted("extra", &Row::extra, any_value())
                                   .skippable("note", &Row::note, string());
    return record;
}

TEST(JsonRecord, WritesMembersInOrderByTheirPresence) {
    struct Case {
        std::string_view name;
        Row row;
        std::string_view text;
    };
    // The second case builds extra with b before a and expects a first in the text; it also
    // expects the double 12 as 12.0.
    const Case cases[] = {
        {"empty optionals", Row{},
         R"({"id":0,"pop":null,"leg":{"state":""},"history":[],"colour":"red","extra":null})"},
        {"all present",
         Row{7, 3, Leg{"ok", 12}, {1.5, std::nullopt}, Colour::green, Value{{"b", 1}, {"a", 2}}, "hi"},
         R"({"id":7,"pop":3,"leg":{"state":"ok","rtt_ms":12.0},"history":[1.5,null],"colour":"green",)"
         R"("extra":{"a":2,"b":1},"note":"hi"})"},
    };
    for (const Case& c : cases) {
        // The leading "<" shows that write_text appends and keeps what the string already held.
        std::string text = "<";
        write_text(row_record(), c.row, text);
        EXPECT_EQ(text, "<" + std::string(c.text)) << c.name;
        EXPECT_EQ(to_value(row_record(), c.row), *parse_value(c.text)) << c.name;
        EXPECT_EQ(*read_text(c.text, row_record()), c.row) << c.name;
    }
}

TEST(JsonRecord, ReadsMembersInAnyOrderAndSkipsUnknownOnes) {
    // The absent colour and extra fall back to red and a null Value. The nested object under
    // `unknown` has to be skipped whole for the members after it to be found.
    const Row row = *read_text(
        R"({"unknown":{"x":[1,{"y":2}]},"history":[2],"leg":{"rtt_ms":3,"state":"stale","more":1},"id":9,)"
        R"("pop":null,"note":null})",
        row_record());
    EXPECT_EQ(row, (Row{9, std::nullopt, Leg{"stale", 3.0}, {2.0}, Colour::red, Value(), std::nullopt}));
}

TEST(JsonRecord, ReadsTheArrayFormToo) {
    // Values go by position: the inner null fills rtt_ms, and {} fills extra with an empty object,
    // which differs from the default null.
    EXPECT_EQ(*read_text(R"([1,2,["ok",null],[],"green",{},"n"])", row_record()),
              (Row{1, 2, Leg{"ok", std::nullopt}, {}, Colour::green, Value::object(), "n"}));
    // Missing trailing values are refused unless every one of them has a default.
    EXPECT_TRUE(read_text(R"({"id":1,"leg":["ok"],"history":[]})", row_record()).is_error());
}

TEST(JsonRecord, WholeArraysNeedEveryValue) {
    struct Tally {
        u64 count = 0;
        std::vector<u64> marks;
        bool operator==(const Tally&) const = default;
    };
    const auto lenient = Record<Tally>("Tally")
                             .required("count", &Tally::count, unsigned_integer<u64>())
                             .defaulted("marks", &Tally::marks, list_of(unsigned_integer<u64>()));
    // whole_arrays changes this copy only; lenient must go on accepting [3] below.
    auto whole = lenient;
    whole.whole_arrays();
    EXPECT_EQ(*read_text("[3]", lenient), (Tally{3, {}}));
    EXPECT_EQ(read_text("[3]", whole).error().to_string(),
              "invalid length 1, expected struct Tally with 2 elements at line 1 column 3");
    EXPECT_EQ(*read_text("[3,[1]]", whole), (Tally{3, {1}}));
    // The object form still defaults what is missing.
    EXPECT_EQ(*read_text(R"({"count":3})", whole), (Tally{3, {}}));

    // A missing required value is refused even without whole_arrays, and a record of one member
    // says "element", not "elements".
    const auto single = Record<Tally>("Single").required("count", &Tally::count, unsigned_integer<u64>());
    EXPECT_EQ(read_text("[]", single).error().to_string(),
              "invalid length 0, expected struct Single with 1 element at line 1 column 2");
}

// An accepted text gives "read", so a case that should have failed shows as a plain mismatch,
// without asking a success for its error.
template <typename T>
std::string error_of(std::string_view text, const Record<T>& record) {
    auto read = read_text(text, record);
    return read.is_error() ? read.error().to_string() : "read";
}

TEST(JsonRecord, RefusalsNameTheMemberAndThePlace) {
    struct Case {
        std::string_view name;
        std::string_view text;
        std::string_view error;
    };
    // Columns count from 1 and mark where reading stopped: the second `id` ends at column 12,
    // quotes included. A missing member is reported at the closing brace, a container of the wrong
    // kind at its opening one. The trailing text case also lacks leg and history, yet the stray
    // text is what gets reported.
    const Case cases[] = {
        {"repeated member", R"({"id":1,"id":2})", "duplicate field `id` at line 1 column 12"},
        {"missing member", R"({"id":1,"leg":{"state":"x"}})", "missing field `history` at line 1 column 28"},
        {"missing nested member", R"({"leg":{}})", "missing field `state` at line 1 column 9"},
        {"too wide", R"({"pop":65536})", "invalid value: integer `65536`, expected u16 at line 1 column 12"},
        {"negative", R"({"id":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 8"},
        {"fraction", R"({"id":1.5})", "invalid type: floating point `1.5`, expected u64 at line 1 column 9"},
        {"beyond 64 bits", R"({"id":18446744073709551616})",
         "invalid type: floating point `1.8446744073709552e+19`, expected u64 at line 1 column 26"},
        {"text for a number", R"({"leg":{"rtt_ms":"1"}})",
         "invalid type: string \"1\", expected f64 at line 1 column 20"},
        {"null for a required member", R"({"id":null})",
         "invalid type: null, expected u64 at line 1 column 10"},
        {"null for a defaulted member", R"({"colour":null})",
         "invalid type: null, expected enum Colour at line 1 column 14"},
        {"unknown variant", R"({"colour":"blue"})",
         "unknown variant `blue`, expected one of `red`, `green` at line 1 column 16"},
        {"record of the wrong kind", R"({"leg":true})",
         "invalid type: boolean `true`, expected struct Leg at line 1 column 11"},
        {"not a record", R"("row")", "invalid type: string \"row\", expected struct Row at line 1 column 5"},
        {"list of the wrong kind", R"({"history":{}})",
         "invalid type: map, expected a sequence at line 1 column 12"},
        {"too few values", R"([1,null])",
         "invalid length 2, expected struct Row with 7 elements at line 1 column 8"},
        {"trailing text", R"({"id":1} 1)", "trailing characters at line 1 column 10"},
    };
    for (const Case& c : cases) EXPECT_EQ(error_of(c.text, row_record()), c.error) << c.name;
    // The surplus value is counted too, so the length is 3 and the column that of the closing
    // bracket.
    EXPECT_EQ(error_of(R"(["x",null,1])", leg_record()),
              "invalid length 3, expected struct Leg with 2 elements at line 1 column 12");
}

}  // namespace
}  // namespace veskaloom::json
