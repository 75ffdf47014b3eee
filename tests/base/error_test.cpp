/*
 * Checks Result through small helpers that fail with an Error: early return, added context, the
 * kept kind and move-only values.
 */
#include <gtest/gtest.h>

#include <memory>

#include "base/result.hpp"

namespace veskaloom {
namespace {

Result<int> parse_digit(char c) {
    if (c < '0' || c > '9') return Error("not a digit", ErrorKind::invalid_input);
    return c - '0';
}

Result<int> sum_digits(std::string_view text) {
    int sum = 0;
    // VK_TRY leaves the function at the first error, so in "1x3" the 3 is never parsed. Otherwise
    // it yields the digit to add.
    for (char c : text) sum += VK_TRY(parse_digit(c).context("reading digits"));
    return sum;
}

Result<void> check_positive(int value) {
    if (value <= 0) return Error("not positive");
    return {};
}

TEST(Result, TryReturnsValueOrFirstErrorWithContextChain) {
    EXPECT_EQ(*sum_digits("123"), 6);
    auto failed = sum_digits("1x3").context("config");
    ASSERT_TRUE(failed.is_error());
    // Each context goes in front of the text so far, so the outermost is read first. The cause and
    // the kind remain those of the innermost error.
    EXPECT_EQ(failed.error().to_string(), "config: reading digits: not a digit");
    EXPECT_EQ(failed.error().cause(), "not a digit");
    EXPECT_EQ(failed.error().kind(), ErrorKind::invalid_input);
}

TEST(Result, VoidResultAndLazyContext) {
    EXPECT_TRUE(check_positive(1).has_value());
    bool built = false;
    auto ok = check_positive(1).with_context([&] {
        built = true;
        return std::string("never");
    });
    EXPECT_TRUE(ok.has_value());
    EXPECT_FALSE(built);
    auto bad = check_positive(0).with_context([] { return std::string("value 0"); });
    EXPECT_EQ(bad.error().to_string(), "value 0: not positive");
}

TEST(Result, HoldsMoveOnlyValues) {
    Result<std::unique_ptr<int>> r = std::make_unique<int>(7);
    ASSERT_TRUE(r);
    // Moves the pointer out of the result, since a unique_ptr cannot be copied.
    std::unique_ptr<int> p = r.release_value();
    EXPECT_EQ(*p, 7);
}

}  // namespace
}  // namespace veskaloom
