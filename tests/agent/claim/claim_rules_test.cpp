// The pure rules of a claim: the request body, the cleaning of the control plane's texts, the
// dashboard's address and the app's short codes for errors.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "agent/claim/device_claim.hpp"

namespace veskaloom::claim {
namespace {

// Checks the functions that shape what goes to the control plane and what comes back from it, each
// by its whole result. The request body is compared as text, so the order of its members counts,
// and so does the loss of the apostrophe and the hash sign from the device name. Tables of named
// rows then cover the cleaning of texts and the cut of an address to its website. The error codes
// are told from the wording of messages, so rewording a message elsewhere can change the code that
// the app gets.
TEST(ClaimRequestBody, HoldsItsFourMembersInOrder) {
    ClaimRequest request{"https://api.example", {}, "Den's PC #2 (main)"};
    request.public_key.fill(0);

    EXPECT_EQ(claim_request_body(request),
              R"x({"agent_version":"0.1.0","device_name":"Dens PC 2 (main)","os":"linux",)x"
              R"x("public_key":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="})x");
}

// The limit counts the characters that are left once the controls are gone, not the bytes of the
// input.
struct CleanCase {
    const char* name;
    std::string text;
    std::size_t limit;
    std::string cleaned;
};

class CleanText : public testing::TestWithParam<CleanCase> {};

TEST_P(CleanText, DropsControlsAndCutsByCharacters) {
    EXPECT_EQ(clean_text(GetParam().text, GetParam().limit), GetParam().cleaned);
}

// Only the control character itself goes, so "\x1b[0m" leaves "[0m". U+0085 and U+009F are dropped
// as controls, while U+00A0, just past their range, stays. The cut comes last: "\n\nABCDEF" with
// limit 4 gives "ABCD", where cutting first would leave "AB". Three é are six bytes, and limit 2
// keeps four of them. Literals are split after a hex escape because it takes in every hex digit
// that follows, so "\x85C" would be one escape.
INSTANTIATE_TEST_SUITE_P(Values, CleanText,
                         testing::Values(CleanCase{"Plain", "ABCD-1234", 32, "ABCD-1234"},
                                         CleanCase{"C0Controls", "AB\tC\nD\x1b[0m", 32, "ABCD[0m"},
                                         CleanCase{"DeleteAndC1",
                                                   "A\x7f"
                                                   "B\xc2\x85"
                                                   "C\xc2\x9f"
                                                   "D",
                                                   32, "ABCD"},
                                         CleanCase{"NoBreakSpaceStays",
                                                   "A\xc2\xa0"
                                                   "B",
                                                   32,
                                                   "A\xc2\xa0"
                                                   "B"},
                                         CleanCase{"CutAfterControlsWentOut", "\n\nABCDEF", 4, "ABCD"},
                                         CleanCase{"CutCountsCharactersNotBytes", "\xc3\xa9\xc3\xa9\xc3\xa9",
                                                   2, "\xc3\xa9\xc3\xa9"}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// An empty optional means that the address gives no website, which is not the same as an empty
// text.
struct WebsiteCase {
    const char* name;
    std::string verification_uri;
    std::optional<std::string> website;
};

class Website : public testing::TestWithParam<WebsiteCase> {};

TEST_P(Website, IsTheSchemeAndHostOfTheApprovalPage) {
    EXPECT_EQ(website_of(GetParam().verification_uri), GetParam().website);
}

INSTANTIATE_TEST_SUITE_P(
    Values, Website,
    testing::Values(WebsiteCase{"PathAndQuery", "https://dash.example.com/claim?code=1",
                                "https://dash.example.com"},
                    WebsiteCase{"PortStays", "http://127.0.0.1:8080/claim", "http://127.0.0.1:8080"},
                    WebsiteCase{"Fragment", "https://dash.example#x", "https://dash.example"},
                    WebsiteCase{"Ipv6", "https://[::1]:443/x", "https://[::1]:443"},
                    WebsiteCase{"NoScheme", "dash.example.com/claim", std::nullopt},
                    WebsiteCase{"OtherScheme", "ftp://dash.example.com/", std::nullopt},
                    WebsiteCase{"EmptyHost", "https:///claim", std::nullopt},
                    WebsiteCase{"UserInHost", "https://me@dash.example/", std::nullopt},
                    WebsiteCase{"UpperCaseScheme", "HTTPS://dash.example/", std::nullopt}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

struct CodeCase {
    const char* name;
    std::string message;
    std::string code;
};

class ErrorCode : public testing::TestWithParam<CodeCase> {};

TEST_P(ErrorCode, JudgesTheOutermostMessage) {
    EXPECT_EQ(claim_error_code(ClaimError(Error(GetParam().message))), GetParam().code);
}

// Different messages may share a code: a code that ran out and a claim that the API forgot are
// both "expired". Position counts as well: "cannot reach" at the start gives "no_internet", but
// "we cannot reach it" gives "other". A message that no rule knows also ends as "other".
INSTANTIATE_TEST_SUITE_P(
    Values, ErrorCode,
    testing::Values(
        CodeCase{"Expired",
                 "the code expired before it was approved. Run `veskaloom claim` again for a new code",
                 "expired"},
        CodeCase{"Forgotten", "the API no longer knows this claim (it expired or was replaced)", "expired"},
        CodeCase{"Unreachable", "cannot reach https://x: network error: y", "no_internet"},
        CodeCase{"ReachNotAtStart", "we cannot reach it", "other"},
        CodeCase{"AlreadyClaimed", "this agent's key is already claimed by an account", "already_claimed"},
        CodeCase{"SlowDown", "the API asks to slow down; wait a minute and try again", "busy"},
        CodeCase{"Plain",
                 "http://10.0.0.1 must start with https:// (plain http is allowed only to this machine)",
                 "bad_api_url"},
        CodeCase{"BadApiUrl", "bad API URL", "bad_api_url"},
        CodeCase{"NotValid", "https:// is not a valid URL", "bad_api_url"},
        CodeCase{"Anything", "the API sent an unexpected claim id", "other"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(ErrorCode, RejectedAndCancelledAreKindsOfTheirOwn) {
    // These two are made by their own factories and carry a kind. Their texts are checked too,
    // because they are what a person gets to read.
    EXPECT_EQ(claim_error_code(ClaimError::rejected()), "rejected");
    EXPECT_EQ(claim_error_code(ClaimError::cancelled()), "cancelled");
    EXPECT_EQ(ClaimError::rejected().error().to_string(),
              "the claim was rejected in the dashboard. If that was a mistake, run `veskaloom claim` again");
    EXPECT_EQ(ClaimError::cancelled().error().to_string(), "the claim was cancelled");
}

TEST(ErrorCode, CausesAreNotJudged) {
    // context() puts a new message around the old one, and the outer one is judged. Here "the code
    // expired" is outside and gives "expired"; in the next line it is the cause and gives "other".
    // Wrapping an error on its way up can therefore change its code.
    EXPECT_EQ(claim_error_code(ClaimError(Error("cannot write").context("the code expired"))), "expired");
    EXPECT_EQ(claim_error_code(ClaimError(Error("the code expired").context("outer"))), "other");
}

}  // namespace
}  // namespace veskaloom::claim
