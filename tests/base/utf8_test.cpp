/*
 * Checks the UTF-8 helpers on well-formed, cut and plainly wrong bytes. Validation gives a yes or
 * no, while stepping tells the length of the next character or of the next ill-formed run.
 * Replacement, trimming and cutting are then held to character boundaries, not byte counts.
 */
#include "base/utf8.hpp"

#include <gtest/gtest.h>

namespace veskaloom {
namespace {

TEST(Utf8, AcceptsOnlyWellFormedText) {
    using namespace std::string_view_literals;
    // The sv suffix keeps the length of the literal, so the text with a NUL inside is tested whole
    // and not cut at `a`.
    for (std::string_view good : {""sv, "plain"sv, "Caf\xc3\xa9"sv, "\xf0\x9f\x8e\xae"sv, "a\0b"sv})
        EXPECT_TRUE(is_valid_utf8(good)) << good;
    // A cut character, Latin-1, an overlong slash, a surrogate, past U+10FFFF.
    for (std::string_view bad : {"\xc3"sv, "caf\xe9"sv, "\xc0\xaf"sv, "\xed\xa0\x80"sv, "\xf4\x90\x80\x80"sv})
        EXPECT_FALSE(is_valid_utf8(bad)) << bad;
}

TEST(Utf8, StepsOverCharactersAndMaximalIllFormedSubsequences) {
    // A positive result is the length of a character; a negative one is the length of an
    // ill-formed run to step over.
    EXPECT_EQ(utf8_next("a"), 1);
    EXPECT_EQ(utf8_next("\xe2\x86\x92x"), 3);
    EXPECT_EQ(utf8_next("\xf0\x9f\x8e\xae"), 4);
    EXPECT_EQ(utf8_next("\xe2\x86x"), -2);  // a cut character is one subsequence
    EXPECT_EQ(utf8_next("\xc0\xaf"), -1);   // C0 never starts a character
    // One U+FFFD (ef bf bd) replaces a whole ill-formed run: the two bytes e2 86 give one mark,
    // not two.
    EXPECT_EQ(utf8_lossy("caf\xe9 \xe2\x86 \xf0\x9f\x8e\xae"),
              "caf\xef\xbf\xbd \xef\xbf\xbd \xf0\x9f\x8e\xae");
}

TEST(Utf8, TrimsUnicodeWhiteSpaceAtBothEnds) {
    EXPECT_EQ(trim_white_space(" \t key \r\n"), "key");
    EXPECT_EQ(trim_white_space("\xc2\xa0\xe3\x80\x80key\xe2\x80\xa8"),
              "key");  // NBSP, U+3000, U+2028
    EXPECT_EQ(trim_white_space("a b"), "a b");
    EXPECT_EQ(trim_white_space(" \n "), "");
    EXPECT_EQ(trim_white_space("\xff "), "\xff");
}

TEST(Utf8, CutsAfterCharactersNotBytes) {
    // Four characters take five bytes here, since the last one is two bytes long.
    EXPECT_EQ(first_characters("Caf\xc3\xa9 au lait", 4), "Caf\xc3\xa9");
    EXPECT_EQ(first_characters("\xf0\x9f\x8e\xae\xf0\x9f\x8e\xae", 1), "\xf0\x9f\x8e\xae");
    EXPECT_EQ(first_characters("short", 64), "short");
    EXPECT_EQ(first_characters("abc", 0), "");
}

}  // namespace
}  // namespace veskaloom
