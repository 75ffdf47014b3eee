// The redaction of user names in what a bug report carries.

#include "agent/bugreport/redact.hpp"

#include <gtest/gtest.h>

#include <string>

namespace veskaloom::bugreport {
namespace {

// Feeds texts through redact_user_paths and compares the whole result, so a replacement that goes
// too far fails a row just as a missed one does. The rows differ in the path marker and in what
// ends the name, and each row's name becomes the name of its test. The last test gives
// redact_json_strings a nested value, to show that the same replacement reaches strings inside
// arrays and objects.
struct RedactCase {
    const char* name;
    std::string text;
    std::string redacted;
};

class Redact : public testing::TestWithParam<RedactCase> {};

TEST_P(Redact, ReplacesOnlyTheUserName) {
    EXPECT_EQ(redact_user_paths(GetParam().text), GetParam().redacted);
}

// A separator, a quote or a line end stops the name, but a space does not: "/home/den now" becomes
// "/home/(user)" and loses "now". An empty name after a marker still gets the mark. The x
// delimiter is needed where the text holds `(user)"`, since `)"` would end a plain raw string.
INSTANTIATE_TEST_SUITE_P(
    Values, Redact,
    testing::Values(RedactCase{"WindowsUsersFolder", R"(C:\Users\den\AppData\x.log)",
                               R"x(C:\Users\(user)\AppData\x.log)x"},
                    RedactCase{"Home", "/home/den/.local/state/veskaloom",
                               "/home/(user)/.local/state/veskaloom"},
                    RedactCase{"MacUsers", "/Users/den/Library/x", "/Users/(user)/Library/x"},
                    RedactCase{"LowerCaseUsersUntouched", R"(C:\users\den\x and /users/den/x)",
                               R"(C:\users\den\x and /users/den/x)"},
                    RedactCase{"DoubledSeparatorKept", "/home//den/x", "/home//(user)/x"},
                    RedactCase{"UpToADoubleQuote", R"(cannot read "/home/den" now)",
                               R"x(cannot read "/home/(user)" now)x"},
                    RedactCase{"UpToAnApostrophe", "path '/home/den' gone", "path '/home/(user)' gone"},
                    RedactCase{"UpToALineEnd", "/home/den\nnext\r\n/home/eve\rx",
                               "/home/(user)\nnext\r\n/home/(user)\rx"},
                    RedactCase{"TheRestIsTheName", "log at /home/den now", "log at /home/(user)"},
                    RedactCase{"MarkerAtTheEnd", "in /home/", "in /home/(user)"},
                    RedactCase{"EveryOccurrence", "/home/a/x /home/b/y", "/home/(user)/x /home/(user)/y"},
                    RedactCase{"AllThreeMarkers", R"(C:\Users\a\x;/home/b/y;/Users/c/z)",
                               R"x(C:\Users\(user)\x;/home/(user)/y;/Users/(user)/z)x"},
                    RedactCase{"NothingToDo", "/var/lib/veskaloom", "/var/lib/veskaloom"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(RedactJson, EveryStringButNoMemberName) {
    // The doubled braces make the last element an object, not an array of two strings.
    const json::Value value = {{"/home/den/key", {"/home/den/a", 5, nullptr, {{"deep", "/Users/eve/b"}}}}};

    EXPECT_EQ(json::to_text(redact_json_strings(value)),
              R"x({"/home/den/key":["/home/(user)/a",5,null,{"deep":"/Users/(user)/b"}]})x");
}

}  // namespace
}  // namespace veskaloom::bugreport
