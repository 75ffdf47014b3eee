// The pure rules of the control-plane client: retry-after values, the error body, time limits,
// the base URL and the device name.

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>

#include "agent/api/api_client.hpp"
#include "agent/api/api_url.hpp"
#include "agent/api/device_name.hpp"
#include "agent/api/error_body.hpp"

namespace veskaloom::api {
namespace {

using namespace std::chrono_literals;

// One header value and the wait it stands for, where no value means refused. The name becomes part
// of the test name, so it must be unique in the list and made of letters, digits and underscores.
struct RetryAfterCase {
    const char* name;
    std::string value;
    std::optional<u64> seconds;
};

class RetryAfter : public testing::TestWithParam<RetryAfterCase> {};

TEST_P(RetryAfter, CountsOnlyWholeDecimalSeconds) {
    EXPECT_EQ(parse_retry_after(GetParam().value), GetParam().seconds);
}

// The largest u64 is accepted and one more is refused, not wrapped round to 0. Spaces and tabs are
// dropped at the ends only: " 30 " counts, "1 2" does not, and a trailing carriage return is
// refused as well. One leading plus sign is allowed, but it needs digits after it.
INSTANTIATE_TEST_SUITE_P(
    Values, RetryAfter,
    testing::Values(RetryAfterCase{"Plain", "120", 120}, RetryAfterCase{"PlusSign", "+7", 7},
                    RetryAfterCase{"SpacesAround", " 30 ", 30}, RetryAfterCase{"TabsAround", "\t30\t", 30},
                    RetryAfterCase{"Zero", "0", 0},
                    RetryAfterCase{"Largest", "18446744073709551615", std::numeric_limits<u64>::max()},
                    RetryAfterCase{"OneTooMany", "18446744073709551616", std::nullopt},
                    RetryAfterCase{"Negative", "-1", std::nullopt},
                    RetryAfterCase{"PlusAlone", "+", std::nullopt},
                    RetryAfterCase{"TwoPlusSigns", "++7", std::nullopt},
                    RetryAfterCase{"Empty", "", std::nullopt},
                    RetryAfterCase{"Fraction", "1.5", std::nullopt},
                    RetryAfterCase{"HttpDate", "Wed, 21 Oct 2015 07:28:00 GMT", std::nullopt},
                    RetryAfterCase{"InnerSpace", "1 2", std::nullopt},
                    RetryAfterCase{"NotVisibleAscii", "30\x80", std::nullopt},
                    RetryAfterCase{"ControlCharacter", "30\r", std::nullopt}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// One body and what is read from it. When code is empty the whole body must be refused; when
// details is null the body is accepted but has no details.
struct ErrorBodyCase {
    const char* name;
    std::string body;
    std::optional<std::string> code;  // none: no detail
    nlohmann::json details;
};

class ErrorBody : public testing::TestWithParam<ErrorBodyCase> {};

TEST_P(ErrorBody, ReadsTheCommonForm) {
    const std::optional<ApiErrorDetail> detail = parse_api_error(as_bytes(GetParam().body));
    // Asserted first, because both sides are dereferenced below. If both are empty, the refusal
    // was expected and nothing is left to compare.
    ASSERT_EQ(detail.has_value(), GetParam().code.has_value());
    if (!detail) return;
    EXPECT_EQ(detail->code, *GetParam().code);
    EXPECT_EQ(detail->details, GetParam().details);
}

// The code must be a string inside an object named error; other members and their order do not
// matter. White space may follow the JSON value, but other text makes the body invalid. A code of
// 100 characters is shortened to 64, not refused.
INSTANTIATE_TEST_SUITE_P(
    Bodies, ErrorBody,
    testing::Values(ErrorBodyCase{"CodeOnly", R"({"error":{"code":"slow_down"}})", "slow_down", nullptr},
                    ErrorBodyCase{"WithDetails",
                                  R"({"error":{"details":{"interval":7},"code":"slow_down"},"x":1})",
                                  "slow_down",
                                  {{"interval", 7}}},
                    ErrorBodyCase{"TrailingWhiteSpace", "{\"error\":{\"code\":\"gone\"}} \n", "gone",
                                  nullptr},
                    ErrorBodyCase{"LongCodeCut", R"({"error":{"code":")" + std::string(100, 'c') + R"("}})",
                                  std::string(64, 'c'), nullptr},
                    ErrorBodyCase{"NumericCode", R"({"error":{"code":429}})", std::nullopt, nullptr},
                    ErrorBodyCase{"CodeAtTop", R"({"code":"slow_down"})", std::nullopt, nullptr},
                    ErrorBodyCase{"ErrorNotObject", R"({"error":"slow_down"})", std::nullopt, nullptr},
                    ErrorBodyCase{"TextAfterValue", R"({"error":{"code":"x"}} x)", std::nullopt, nullptr},
                    ErrorBodyCase{"NotJson", "<html>Bad Gateway</html>", std::nullopt, nullptr},
                    ErrorBodyCase{"Empty", "", std::nullopt, nullptr}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// Each of the 70 characters takes two bytes in UTF-8, 140 bytes in all. Keeping 64 characters
// means keeping 128 bytes; a limit counted in bytes would leave only 32 characters.
TEST(ErrorBody, CutsTheCodeAfterCharactersNotBytes) {
    std::string code;
    for (int i = 0; i < 70; ++i) code += "\xc3\xa9";  // é
    const auto detail = parse_api_error(as_bytes(R"({"error":{"code":")" + code + R"("}})"));
    ASSERT_TRUE(detail);
    EXPECT_EQ(detail->code, code.substr(0, 128));
}

// A limit of 5000 ms is also used for connecting, while 10000 ms leaves 6000 ms for it. The limit
// for the whole request stays as given in each of these pairs.
TEST(ApiClientLimits, ConnectLimitIsTheSmallerOfTheLimitAndSixSeconds) {
    for (const auto& [limit, connect] :
         {std::pair{3000ms, 3000ms}, std::pair{5000ms, 5000ms}, std::pair{10000ms, 6000ms},
          std::pair{20000ms, 6000ms}, std::pair{30000ms, 6000ms}}) {
        const ApiClient client = api_http_agent(limit);
        EXPECT_EQ(client.time_limit(), limit);
        EXPECT_EQ(client.connect_limit(), connect) << limit.count();
    }
    // curl would read 0 as "no limit".
    EXPECT_EQ(api_http_agent(0ms).time_limit(), 1ms);
}

// The text holds the bare message; the prefix is added only for display, so code that searches the
// text does not meet it.
TEST(ApiError, DisplayFormNamesTheNetwork) {
    EXPECT_EQ(ApiError{"Could not resolve host: x.invalid"}.display(),
              "network error: Could not resolve host: x.invalid");
}

// One row for the URL check. The field expected serves both outcomes, since a message has words
// after the URL and cannot be mistaken for a normalised one.
struct UrlCase {
    const char* name;
    std::string text;
    std::string expected;  // the normalised URL, or the message
};

class NormalizeApiUrl : public testing::TestWithParam<UrlCase> {};

TEST_P(NormalizeApiUrl, AcceptsHttpsAndLocalHttpOnly) {
    const Result<std::string> url = normalize_api_url(GetParam().text);
    // Compares the URL on success and the message on failure, so a wrongly accepted or refused
    // text fails here too.
    EXPECT_EQ(url ? *url : url.error().to_string(), GetParam().expected);
    if (!url) {
        EXPECT_EQ(url.error().kind(), ErrorKind::invalid_input);
    }
}

// The scheme takes 8 bytes and the name 2040. One more byte, as in the case TooLong, must be
// refused.
const std::string k_longest_url = "https://" + std::string(2040, 'a');  // 2048 bytes

INSTANTIATE_TEST_SUITE_P(
    Urls, NormalizeApiUrl,
    testing::Values(
        UrlCase{"Https", "https://api.example.com", "https://api.example.com"},
        UrlCase{"TrimmedAndSlashesRemoved", "  https://api.example.com/v2///  ",
                "https://api.example.com/v2"},
        UrlCase{"LocalhostWithPort", "http://localhost:8080/", "http://localhost:8080"},
        UrlCase{"OtherLoopbackAddress", "http://127.0.0.2", "http://127.0.0.2"},
        UrlCase{"Ipv6Loopback", "http://[::1]", "http://[::1]"},
        UrlCase{"Ipv6LoopbackWithPort", "http://[::1]:9/api", "http://[::1]:9/api"},
        UrlCase{"PlainHttpElsewhere", "http://10.0.0.1",
                "http://10.0.0.1 must start with https:// (plain http is allowed only to this machine)"},
        UrlCase{"LoopbackAsUserName", "http://localhost@api.example.com",
                "http://localhost@api.example.com must start with https:// (plain http is allowed only to "
                "this machine)"},
        UrlCase{"LoopbackPrefixOfName", "http://127.0.0.1.example.com",
                "http://127.0.0.1.example.com must start with https:// (plain http is allowed only to this "
                "machine)"},
        UrlCase{"Ftp", "ftp://api.example.com", "ftp://api.example.com must start with https://"},
        UrlCase{"Empty", "", " must start with https://"},
        UrlCase{"SchemeAlone", "https://", "https: is not a valid URL"},
        UrlCase{"HttpSchemeAlone", "http:///",
                "http: must start with https:// (plain http is allowed only to this machine)"},
        UrlCase{"SpaceInside", "https://api.example .com", "https://api.example .com is not a valid URL"},
        UrlCase{"NoBreakSpaceInside",
                "https://a\xc2\xa0"
                "b",
                "https://a\xc2\xa0"
                "b is not a valid URL"},
        UrlCase{"C1Control",
                "https://a\xc2\x85"
                "b",
                "https://a\xc2\x85"
                "b is not a valid URL"},
        UrlCase{"LongestAllowed", k_longest_url, k_longest_url},
        UrlCase{"TooLong", k_longest_url + "a", k_longest_url + "a is not a valid URL"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// Signs outside the permitted set are dropped, not replaced, so "(o'ld)!" becomes "(old)". Letters
// beyond ASCII stay, as the accented one in the second check shows.
TEST(AgentDeviceName, KeepsLettersDigitsAndAFewSigns) {
    EXPECT_EQ(agent_device_name("Living-room PC #2 (o'ld)!"), "Living-room PC 2 (old)");
    EXPECT_EQ(agent_device_name("Caf\xc3\xa9-Laptop"), "Caf\xc3\xa9-Laptop");
    EXPECT_EQ(agent_device_name("  padded  "), "padded");
    // Nothing is left once the signs are dropped, so the default name is used, just as for an
    // empty input.
    EXPECT_EQ(agent_device_name("#'!"), "Veskaloom agent");
    EXPECT_EQ(agent_device_name(""), "Veskaloom agent");
    // A long name is cut to 64 characters, not refused.
    EXPECT_EQ(agent_device_name(std::string(100, 'x')), std::string(64, 'x'));
}

}  // namespace
}  // namespace veskaloom::api
