/*
 * Checks the two receivers of JSON events, one that writes text and one that builds a tree, mostly
 * by reading the result back with the JSON reader. Events go through the shared Output interface,
 * so one sample can be sent to both and compared. The text writer holds output back in a buffer,
 * so its string is complete only after a flush or once the writer is gone.
 */
#include "json/output.hpp"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <limits>

#include "base/random.hpp"
#include "json/input.hpp"

namespace veskaloom::json {
namespace {

std::string text_of(auto write) {
    std::string text;
    TextWriter writer(text);
    write(writer);
    // Without the flush the end of the text could still be in the writer's buffer.
    writer.flush();
    return text;
}

TEST(JsonNumber, ShortestFormThatReadsBackWithAFraction) {
    struct Case {
        double value;
        std::string_view text;
    };
    // Whole numbers keep a ".0" so that they read back as floating point. Very large and very
    // small values switch to an exponent: 1e-5 is still written out, 1.5e-7 is not.
    const Case cases[] = {
        {12, "12.0"},
        {12.345, "12.345"},
        {0.1, "0.1"},
        {-0.0, "-0.0"},
        {35.0 + 12.3, "47.3"},
        {1e21, "1e+21"},
        {1.5e-7, "1.5e-07"},
        {123456789012.0, "123456789012.0"},
        {1e6, "1000000.0"},
        {1e-5, "0.00001"},
        {1e16, "1e+16"},
        {std::numeric_limits<double>::quiet_NaN(), "null"},
        {std::numeric_limits<double>::infinity(), "null"},
        {-std::numeric_limits<double>::infinity(), "null"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(text_of([&](Output& out) { out.number(c.value); }), c.text) << c.value;
        EXPECT_EQ(number_text(c.value), c.text);
        // JSON has no NaN or infinity; they are written as null, which does not read back as a
        // double. Since -0.0 equals 0.0, only the text comparison above notices a lost sign.
        if (std::isfinite(c.value)) {
            EXPECT_EQ(parse_value(c.text)->get<double>(), c.value);
        }
    }
}

TEST(JsonString, EscapesWhatJsonNeedsAndReplacesBrokenUtf8) {
    struct Case {
        std::string_view name;
        std::string_view text;
        std::string_view written;
    };
    using namespace std::string_view_literals;
    // The `sv` suffix on the control characters keeps the final null byte, which a plain literal
    // would lose. A character cut off at the end becomes one replacement character, while the
    // overlong and surrogate forms get one for each byte.
    const Case cases[] = {
        {"plain", "fra1", R"("fra1")"},
        {"quote and backslash", R"(a"b\c)", R"("a\"b\\c")"},
        {"named controls", "\b\t\n\f\r", R"("\b\t\n\f\r")"},
        {"other controls", "\x01\x1f\x00"sv, R"("\u0001\u001f\u0000")"},
        {"delete and slash stay", "\x7f/", "\"\x7f/\""},
        {"non-ASCII stays", "Z\xc3\xbcrich \xe2\x86\x92 \xf0\x9f\x8e\xae",
         "\"Z\xc3\xbcrich \xe2\x86\x92 \xf0\x9f\x8e\xae\""},
        {"Latin-1 byte", "caf\xe9!", "\"caf\xef\xbf\xbd!\""},
        {"cut character at the end", "ab\xe2\x86", "\"ab\xef\xbf\xbd\""},
        {"overlong slash", "\xc0\xaf", "\"\xef\xbf\xbd\xef\xbf\xbd\""},
        {"surrogate", "\xed\xa0\x80x", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbdx\""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(text_of([&](Output& out) { out.string(c.text); }), c.written) << c.name;
        EXPECT_TRUE(parse_value(c.written)) << c.name;
    }
}

// Writes one of each event into any output.
void write_sample(Output& out) {
    // The outer object is left open: the caller ends it before it flushes or takes the result.
    out.begin_object();
    out.key("z");
    out.begin_array();
    out.unsigned_integer(18446744073709551615u);
    out.signed_integer(-7);
    out.number(0.5);
    out.boolean(true);
    out.null();
    out.begin_object();
    out.end_object();
    out.begin_array();
    out.end_array();
    out.end_array();
    // The invalid byte checks that keys get the same repair as string values.
    out.key("a\xff");
    out.string("x\n");
}

TEST(JsonOutput, TextAndTreeHoldTheSameValues) {
    std::string text;
    TextWriter writer(text);
    write_sample(writer);
    writer.end_object();
    writer.flush();
    EXPECT_EQ(text, "{\"z\":[18446744073709551615,-7,0.5,true,null,{},[]],\"a\xef\xbf\xbd\":\"x\\n\"}");

    TreeBuilder builder;
    write_sample(builder);
    builder.end_object();
    const Value tree = builder.take();
    // Objects compare equal whatever order their keys were written in, so "z" before "a" in the
    // text does not matter here.
    EXPECT_EQ(tree, *parse_value(text));
    // The tree holds its keys in byte order.
    EXPECT_EQ(to_text(tree),
              "{\"a\xef\xbf\xbd\":\"x\\n\",\"z\":[18446744073709551615,-7,0.5,true,null,{},[]]}");
}

TEST(JsonOutput, LongTextsPassTheStagingBufferWhole) {
    const std::string long_text(10000, 'x');
    // The "<" already in the string shows that the writer appends; it is taken off again before
    // parsing.
    std::string text = "<";
    {
        // Nothing calls flush here: the end of the block has to bring the buffered rest into
        // `text`.
        TextWriter writer(text);
        writer.begin_array();
        for (int i = 0; i < 1000; ++i) writer.number(i + 0.5);
        writer.string(long_text);
        // The same long string, now with a character to escape at its very end.
        writer.string(long_text + "\n");
        writer.end_array();
    }
    const Value back = *parse_value(text.substr(1));
    EXPECT_EQ(back.size(), 1002u);
    EXPECT_EQ(back[999], 999.5);
    EXPECT_EQ(back[1000], long_text);
    EXPECT_EQ(back[1001], long_text + "\n");
}

// Tenths take a shortcut; it must give what the general conversion gives.
TEST(JsonNumber, TenthsAreWrittenAsTheGeneralConversionWritesThem) {
    // The fixed seed makes each run draw the same values.
    SeededRandom random(3);
    for (int i = 0; i < 100000; ++i) {
        const u64 draw = random.next();
        // The remainder, less 10000000, runs from -10000000 to 10000000, so tenths lie between
        // -1000000.0 and 1000000.0; a remainder of 10000123 gives 12.3.
        const double tenths = static_cast<double>(static_cast<i64>(draw % 20000001) - 10000000) / 10.0;
        // The top 53 bits, as many as a double holds exactly, are scaled to a value from 0 up to
        // but not including 1000.
        const double any = static_cast<double>(draw >> 11) * 0x1p-53 * 1000.0;
        // The neighbours one step from a tenth must not be written as that tenth. The powers of
        // two run from 2^-16 to 2^39, within the range written without an exponent.
        for (double value :
             {tenths, any, tenths * 1e5, std::nextafter(tenths, 1e300), std::nextafter(tenths, -1e300),
              std::ldexp(1.0, static_cast<int>(draw % 56) - 16)}) {
            char expected[64];
            auto end = std::to_chars(expected, expected + 64, value, std::chars_format::fixed).ptr;
            // to_chars writes no terminating null, so the string is made from the end it returns.
            std::string general(expected, end);
            // The fixed form of a whole number has no point: 12 comes out as "12" and needs ".0".
            if (general.find('.') == std::string::npos) general += ".0";
            ASSERT_EQ(number_text(value), general) << value;
        }
    }
}

TEST(JsonOutput, TreeKeysComeOutInByteOrder) {
    // Keys are added out of order on purpose. By bytes, Z (0x5a) comes before a (0x61), and é,
    // which starts with 0xc3, comes last.
    Value counters = Value::object();
    counters["loopback_addresses"]["10.0.0.2"] = "127.64.0.2";
    counters["loopback_addresses"]["10.0.0.1"] = "127.64.0.10";
    counters["drops"]["\xc3\xa9"] = 1;
    counters["drops"]["Z"] = 2;
    counters["drops"]["a"] = 3;
    EXPECT_EQ(
        to_text(counters),
        R"({"drops":{"Z":2,"a":3,"é":1},"loopback_addresses":{"10.0.0.1":"127.64.0.10","10.0.0.2":"127.64.0.2"}})");
}

}  // namespace
}  // namespace veskaloom::json
