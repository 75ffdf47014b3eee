// The claim exchange against a real HTTPS control-plane stand-in on loopback (its CA trusted
// through SSL_CERT_FILE). The polls' waits pass in virtual time: the clock records each sleep
// and moves on at once.

#include "agent/claim/device_claim.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "testkit/http_stub.hpp"
#include "testkit/temp_dir.hpp"
#include "testkit/test_ca.hpp"

namespace veskaloom::claim {
namespace {

using namespace std::chrono_literals;
using test::HttpStub;
using test::StubRequest;
using test::StubResponse;

// Time moves by each sleep, and a little at every look, as it does while requests run.
class VirtualClock final : public ClaimClock {
public:
    // Nothing blocks here. The hook runs last, when the new wait is already in the list and the
    // time has moved, so a test can count the waits and raise the cancel before the poll loop goes
    // on.
    void sleep(std::chrono::seconds duration) override {
        sleeps.push_back(static_cast<u64>(duration.count()));
        now_ += duration;
        // Most tests set no hook, and calling an empty std::function would throw.
        if (on_sleep) on_sleep();
    }
    // The interface makes this const, yet time must move, which is why now_ is mutable. Two looks
    // never give the same time, so a deadline is passed by a few milliseconds and not met exactly.
    std::chrono::milliseconds elapsed() const override { return now_ += 1ms; }
    // A fixed time lets a test compare a whole claim record, its time of claiming included.
    u64 unix_now() const override { return 1'800'000'000; }

    std::vector<u64> sleeps;  // seconds
    std::function<void()> on_sleep;

private:
    mutable std::chrono::milliseconds now_{0};
};

// The pieces are put into the JSON as they are. `extra` must be empty or end with a comma, because
// "expires_in" follows it directly, and an id or code with a quote or backslash would break the
// text.
std::string created_body(u64 expires_in, u64 interval, const std::string& extra = {},
                         const std::string& claim_id = "c-1_X", const std::string& user_code = "WXYZ-1234") {
    return R"({"claim_id":")" + claim_id + R"(","poll_secret":"s3cret","user_code":")" + user_code +
           R"(","verification_uri":"https://dash.example/claim?x=1",)" + extra + R"("expires_in":)" +
           std::to_string(expires_in) + R"(,"interval":)" + std::to_string(interval) + "}";
}

const StubResponse k_pending(200, R"({"status":"pending"})");

class DeviceClaimTest : public testing::Test {
protected:
    DeviceClaimTest() { request.public_key.fill(7); }

    // Stands for a claim already created, so that the poll tests need no POST. Its id must match
    // the path that poll() serves, and its verification address is the source of the website in
    // the final record. The empty optional is the complete address, which the control plane may
    // leave out.
    PendingClaim pending(u64 expires_in_s = 600, u64 interval_s = 5) const {
        return PendingClaim{stub.url(),
                            "c1",
                            "s3cret",
                            "CODE",
                            "https://dash.example/claim",
                            std::nullopt,
                            std::chrono::seconds(expires_in_s),
                            interval_s};
    }

    // Polls with the given answers to the poll URL.
    ClaimOutcome poll(std::vector<StubResponse> answers, const PendingClaim& claim) {
        // The answers are used up in the order given, one for each poll, so a list of them is the
        // story of one attempt.
        stub.on("GET", "/agent/v1/claims/c1", std::move(answers));
        return poll_claim(client, claim, clock, out, cancel);
    }

    // Built from top to bottom, each from those above: the certificate needs ca, ca needs dir, and
    // the request needs the stub's address.
    test::TempDir dir;
    test::TestCa ca{dir.path()};
    test::TrustedCa trusted{ca};
    HttpStub stub{ca.issue("server")};
    api::ApiClient client = api::api_http_agent(k_claim_request_limit);
    // The slashes at the end are there to be cut off: create_claim has to give back the plain stub
    // address, and the path is added to that.
    ClaimRequest request{stub.url() + "///", {}, "Den's PC"};
    VirtualClock clock;
    std::ostringstream out;
    std::atomic<bool> cancel{false};
};

TEST_F(DeviceClaimTest, CreatePostsTheRequestAndReadsThePendingClaim) {
    stub.on("POST", "/agent/v1/claims",
            {StubResponse(
                201, created_body(600, 5, R"("verification_uri_complete":"https://dash.example/c/WXYZ",)"))});

    Result<PendingClaim> claim = create_claim(client, request);

    ASSERT_TRUE(claim) << claim.error().to_string();
    // The address is kept without the three slashes of the request, and the polls and the saved
    // record use it in this form.
    EXPECT_EQ(claim->api_url, stub.url());
    EXPECT_EQ(claim->claim_id, "c-1_X");
    EXPECT_EQ(claim->poll_secret, "s3cret");
    EXPECT_EQ(claim->user_code, "WXYZ-1234");
    EXPECT_EQ(claim->verification_uri, "https://dash.example/claim?x=1");
    EXPECT_EQ(claim->verification_uri_complete, "https://dash.example/c/WXYZ");
    EXPECT_EQ(claim->expires_in, 600s);
    EXPECT_EQ(claim->interval_s, 5u);
    const std::vector<StubRequest> requests = stub.requests();
    ASSERT_EQ(requests.size(), 1u);
    // Comparing with the function's own result shows that the body is sent unchanged; what belongs
    // in it is tested with the pure rules.
    EXPECT_EQ(requests[0].body, claim_request_body(request));
    // The creation carries no credentials, because the poll secret first arrives in its answer.
    EXPECT_EQ(requests[0].header("authorization"), std::nullopt);
    EXPECT_EQ(requests[0].header("content-type"), "application/json");
}

struct ClampCase {
    const char* name;
    std::string body;
    std::chrono::seconds expires_in;
    u64 interval_s;
    std::string user_code;
};

// Uses WithParamInterface and not TestWithParam, since DeviceClaimTest already brings in
// testing::Test and a second copy of that base would make the class ambiguous.
class CreateClamps : public DeviceClaimTest, public testing::WithParamInterface<ClampCase> {};

TEST_P(CreateClamps, KeepsTheAnswerInItsRanges) {
    // Answered with 200 here and with 201 elsewhere; both count as a created claim.
    stub.on("POST", "/agent/v1/claims", {StubResponse(200, GetParam().body)});

    Result<PendingClaim> claim = create_claim(client, request);

    ASSERT_TRUE(claim) << claim.error().to_string();
    EXPECT_EQ(claim->expires_in, GetParam().expires_in);
    EXPECT_EQ(claim->interval_s, GetParam().interval_s);
    EXPECT_EQ(claim->user_code, GetParam().user_code);
}

// The lifetime is held between 1 and 3600 seconds and the interval between 1 and 60: 0 and 0
// become 1 and 1, while 7200 and 300 become 3600 and 60. An interval of zero would otherwise mean
// polling without a pause. The code loses its control characters first and is then cut, here from
// 40 characters to 32.
INSTANTIATE_TEST_SUITE_P(
    Values, CreateClamps,
    testing::Values(ClampCase{"Zeros", created_body(0, 0), 1s, 1, "WXYZ-1234"},
                    ClampCase{"TooLong", created_body(7200, 300), 3600s, 60, "WXYZ-1234"},
                    ClampCase{"Controls",
                              R"({"claim_id":"c","poll_secret":"s","user_code":"AB\u001b[2JCD\u0085",)"
                              R"("verification_uri":"https://d","expires_in":60,"interval":2})",
                              60s, 2, "AB[2JCD"},
                    ClampCase{"LongCode", created_body(60, 2, "", "c", std::string(40, 'Q')), 60s, 2,
                              std::string(32, 'Q')}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

struct CreateFailureCase {
    const char* name;
    StubResponse answer;
    std::string message;
};

class CreateFails : public DeviceClaimTest, public testing::WithParamInterface<CreateFailureCase> {};

TEST_P(CreateFails, WithThePartsText) {
    stub.on("POST", "/agent/v1/claims", {GetParam().answer});

    Result<PendingClaim> claim = create_claim(client, request);

    ASSERT_FALSE(claim);
    EXPECT_EQ(claim.error().to_string(), GetParam().message);
}

// The blank after "HTTP 500" is where the API's error code would stand, as in "HTTP 403
// agent_banned". The claim id becomes part of the poll's path, so one with a slash is refused, and
// so is one of 65 characters. Column 16 is the closing brace of the 16-character body, where the
// parser notices that a member is missing.
INSTANTIATE_TEST_SUITE_P(
    Values, CreateFails,
    testing::Values(
        CreateFailureCase{
            "AlreadyClaimed", StubResponse(409),
            "this agent's key is already claimed by an account. Start it with `veskaloom run`; to "
            "move it to another account, remove it in the dashboard first"},
        CreateFailureCase{"SlowDown", StubResponse(429),
                          "the API asks to slow down; wait a minute and try again"},
        CreateFailureCase{"ServerErrorWithoutBody", StubResponse(500),
                          "the API refused the claim request (HTTP 500 )"},
        CreateFailureCase{"ErrorCode", StubResponse(403, R"({"error":{"code":"agent_banned"}})"),
                          "the API refused the claim request (HTTP 403 agent_banned)"},
        CreateFailureCase{"ClaimIdTooLong", StubResponse(201, created_body(60, 2, "", std::string(65, 'c'))),
                          "the API sent an unexpected claim id"},
        CreateFailureCase{"ClaimIdWithSlash", StubResponse(201, created_body(60, 2, "", "a/b")),
                          "the API sent an unexpected claim id"},
        CreateFailureCase{"MissingMember", StubResponse(201, R"({"claim_id":"c"})"),
                          "the API sent an unexpected claim response: missing field `poll_secret` at line 1 "
                          "column 16"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(DeviceClaimTest, CreateWithoutAnswerNamesTheUrl) {
    // Port 1 on loopback normally has no listener, so the connection is refused at once without
    // leaving the machine.
    request.api_url = "https://127.0.0.1:1";

    Result<PendingClaim> claim = create_claim(client, request);

    ASSERT_FALSE(claim);
    const std::string message = claim.error().to_string();
    // The middle of the message comes from the network layer and differs between systems, so only
    // its start and end are checked. The start also decides the "no_internet" code.
    EXPECT_TRUE(message.starts_with("cannot reach https://127.0.0.1:1: network error: ")) << message;
    EXPECT_TRUE(message.ends_with(". Check your internet connection and the API URL")) << message;
    EXPECT_EQ(claim_error_code(claim.release_error()), "no_internet");
}

TEST_F(DeviceClaimTest, CreateRefusesPlainHttpToAnotherMachineBeforeAnyRequest) {
    request.api_url = "http://10.0.0.1/";

    Result<PendingClaim> claim = create_claim(client, request);

    ASSERT_FALSE(claim);
    // The request's address ended with a slash and the message shows it without one, so the
    // slashes are cut before the scheme is judged.
    EXPECT_EQ(claim.error().to_string(),
              "http://10.0.0.1 must start with https:// (plain http is allowed only to this machine)");
    EXPECT_EQ(stub.connections(), 0u);
}

TEST_F(DeviceClaimTest, PollsWithTheSecretUntilApproved) {
    const ClaimOutcome record =
        poll({k_pending,
              StubResponse(200, R"({"status":"approved","agent_id":"ag\u0007-1","account_label":"Den"})")},
             pending());

    ASSERT_TRUE(record) << record.error().error().to_string();
    // The time comes from the clock's fixed value, and the website is the claim's verification
    // address without its path.
    EXPECT_EQ(*record,
              (state::ClaimRecord{"ag-1", "Den", 1'800'000'000, stub.url(), "https://dash.example"}));
    EXPECT_EQ(out.str(), "Approved. This agent now belongs to Den.\n");
    // A wait comes before every poll, the first one included: pending after 5 seconds, approved
    // after 10.
    EXPECT_EQ(clock.sleeps, (std::vector<u64>{5, 5}));
    for (const StubRequest& sent : stub.requests()) EXPECT_EQ(sent.header("authorization"), "Bearer s3cret");
}

TEST_F(DeviceClaimTest, ApprovalWithoutLabelGivesAnEmptyOne) {
    // The label is null and the agent id is missing; both become empty texts, and the approval
    // still counts.
    const ClaimOutcome record =
        poll({StubResponse(200, R"({"status":"approved","account_label":null})")}, pending());

    ASSERT_TRUE(record);
    EXPECT_EQ(record->account_label, "");
    EXPECT_EQ(record->agent_id, "");
    EXPECT_EQ(out.str(), "Approved. This agent now belongs to .\n");
}

struct PollEndCase {
    const char* name;
    StubResponse answer;
    ClaimError::Kind kind;
    std::string message;
};

class PollEnds : public DeviceClaimTest, public testing::WithParamInterface<PollEndCase> {};

TEST_P(PollEnds, WithThePartsText) {
    const ClaimOutcome record = poll({GetParam().answer}, pending());

    ASSERT_FALSE(record);
    EXPECT_EQ(record.error().kind(), GetParam().kind);
    EXPECT_EQ(record.error().error().to_string(), GetParam().message);
}

// Each of these answers ends the polling at once, unlike 429 and 503, which only lengthen the
// wait. The unknown status loses its line break and is then cut to 32 characters, which ends it at
// "look-at". Column 19 is the closing brace of the 19-character body. A rejection has a kind of
// its own; the others are plain failures told apart by their text.
INSTANTIATE_TEST_SUITE_P(
    Values, PollEnds,
    testing::Values(
        PollEndCase{
            "Rejected", StubResponse(200, R"({"status":"rejected"})"), ClaimError::Kind::rejected,
            "the claim was rejected in the dashboard. If that was a mistake, run `veskaloom claim` again"},
        PollEndCase{"UnknownStatus",
                    StubResponse(200, R"({"status":"wai\nting-for-the-owner-to-look-at-it-soon"})"),
                    ClaimError::Kind::failed,
                    "the API sent an unknown claim status `waiting-for-the-owner-to-look-at`"},
        PollEndCase{"Unreadable", StubResponse(200, R"({"state":"pending"})"), ClaimError::Kind::failed,
                    "the API sent an unexpected claim status: missing field `status` at line 1 column 19"},
        PollEndCase{
            "Forgotten", StubResponse(404), ClaimError::Kind::failed,
            "the API no longer knows this claim (it expired or was replaced). Run `veskaloom claim` again"},
        PollEndCase{"Gone", StubResponse(410), ClaimError::Kind::failed,
                    "the code expired before it was approved. Run `veskaloom claim` again for a new code"},
        PollEndCase{"Refused", StubResponse(403), ClaimError::Kind::failed,
                    "the API refused the status check (HTTP 403)"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(DeviceClaimTest, ExpiresBeforeAPollThatWouldComeTooLate) {
    // The code lives for 10 seconds and the first poll comes at 5. The next would come at 10
    // seconds plus the clock's extra milliseconds, after the end, so the claim ends without
    // sending it.
    const ClaimOutcome record = poll({k_pending}, pending(10, 5));

    ASSERT_FALSE(record);
    EXPECT_EQ(record.error().error().to_string(),
              "the code expired before it was approved. Run `veskaloom claim` again for a new code");
    EXPECT_EQ(stub.requests().size(), 1u);
    EXPECT_EQ(claim_error_code(record.error()), "expired");
}

// next_wait is the pause in seconds that follows the answer; interval_s is the pause before it.
struct SlowDownCase {
    const char* name;
    u64 interval_s;
    StubResponse answer;
    u64 next_wait;
};

class SlowDown : public DeviceClaimTest, public testing::WithParamInterface<SlowDownCase> {};

TEST_P(SlowDown, LengthensTheWait) {
    // The approval after the slow answer ends the loop, so exactly two waits are recorded.
    const ClaimOutcome record = poll({GetParam().answer, StubResponse(200, R"({"status":"approved"})")},
                                     pending(600, GetParam().interval_s));

    ASSERT_TRUE(record);
    EXPECT_EQ(clock.sleeps, (std::vector<u64>{GetParam().interval_s, GetParam().next_wait}));
}

// An interval in the body comes before Retry-After, and without either the wait doubles, up to 60
// seconds. An interval shorter than the current one still lengthens the wait: asked for 3 at a
// wait of 5, the next is 6. A negative interval counts as none, so 5 doubles to 10. A server error
// is treated like a 429 that names no time.
INSTANTIATE_TEST_SUITE_P(
    Values, SlowDown,
    testing::Values(
        SlowDownCase{"IntervalInDetails", 5,
                     StubResponse(429, R"({"error":{"code":"slow","details":{"interval":7}}})"), 7},
        SlowDownCase{"ShortIntervalRaised", 5,
                     StubResponse(429, R"({"error":{"code":"slow","details":{"interval":3}}})"), 6},
        SlowDownCase{"RetryAfter", 5, StubResponse(429).with_header("Retry-After", "9"), 9},
        SlowDownCase{"DetailsBeforeRetryAfter", 5,
                     StubResponse(429, R"({"error":{"code":"slow","details":{"interval":8}}})")
                         .with_header("Retry-After", "30"),
                     8},
        SlowDownCase{"NegativeIntervalIgnored", 5,
                     StubResponse(429, R"({"error":{"code":"slow","details":{"interval":-1}}})"), 10},
        SlowDownCase{"Neither", 5, StubResponse(429), 10},
        SlowDownCase{"AtMostAMinute", 60, StubResponse(429), 60},
        SlowDownCase{"ServerErrorDoubles", 5, StubResponse(503), 10}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// A failed request: the answer breaks off in its body.
const StubResponse k_broken = StubResponse(200, R"({"status":"pending"})").cut_after(3);

TEST_F(DeviceClaimTest, FailedRequestsAreReportedFirstAndEveryTenth) {
    std::vector<StubResponse> answers(12, k_broken);
    answers.push_back(StubResponse(200, R"({"status":"approved","account_label":"Den"})"));

    // The waits of this test add up to 483 seconds, well within the lifetime of 3600, so the code
    // does not expire in between.
    const ClaimOutcome record = poll(std::move(answers), pending(3600, 1));

    ASSERT_TRUE(record);
    const std::string text = out.str();
    // Twelve failures give just two lines and the approval gives the third. A line for each
    // failure would make thirteen.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3) << text;
    EXPECT_TRUE(text.starts_with("Cannot reach the API (")) << text;
    EXPECT_NE(text.find("); still trying...\nCannot reach the API ("), std::string::npos) << text;
    // Doubled after every failure, at most a minute.
    EXPECT_EQ(clock.sleeps, (std::vector<u64>{1, 2, 4, 8, 16, 32, 60, 60, 60, 60, 60, 60, 60}));
}

TEST_F(DeviceClaimTest, AnAnswerStartsTheCountAgain) {
    // The failure after the pending answer is again the first of a row and is reported. Without
    // the new count it would be the fourth and stay silent, which would leave two lines in all.
    const ClaimOutcome record = poll(
        {k_broken, k_broken, k_broken, k_pending, k_broken, StubResponse(200, R"({"status":"approved"})")},
        pending(3600, 1));

    ASSERT_TRUE(record);
    const std::string text = out.str();
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3) << text;  // two failure lines, one approval
}

TEST_F(DeviceClaimTest, CancelIsSeenAfterTheSleep) {
    clock.on_sleep = [this] {
        // Raised within the second wait, after the first poll got its pending answer. As the hook
        // runs on the polling thread, the moment is the same in every run.
        if (clock.sleeps.size() == 2) cancel = true;
    };

    const ClaimOutcome record = poll({k_pending}, pending());

    ASSERT_FALSE(record);
    EXPECT_EQ(record.error().kind(), ClaimError::Kind::cancelled);
    // The second request was not sent, so the flag is looked at between the wait and the poll.
    EXPECT_EQ(stub.requests().size(), 1u);
}

TEST_F(DeviceClaimTest, RunClaimPrintsTheStepsThenPolls) {
    request.public_key.fill(0);
    stub.on("POST", "/agent/v1/claims",
            {StubResponse(
                201, created_body(601, 1, R"("verification_uri_complete":"https://dash.example/c/W",)"))});
    // The path holds the id that created_body gives by default, which shows that the polls use the
    // id from the answer.
    stub.on("GET", "/agent/v1/claims/c-1_X",
            {StubResponse(200, R"({"status":"approved","account_label":"Den"})")});

    const ClaimOutcome record = run_claim(client, clock, request, out);

    ASSERT_TRUE(record) << record.error().error().to_string();
    // The whole output is compared, so the order of the steps counts: the instructions must be out
    // before the wait for approval begins. The line with the direct address is there because the
    // answer held a complete one.
    EXPECT_EQ(out.str(),
              "To connect this agent to your account:\n"
              "  1. Open https://dash.example/claim?x=1\n"
              "  2. Enter the code WXYZ-1234\n"
              "  (or open https://dash.example/c/W directly)\n"
              "  Check that the dashboard shows this key fingerprint: " +
                  identity::format_fingerprint(identity::key_fingerprint(request.public_key)) +
                  "\n"
                  "Waiting for approval (the code expires in 11 minutes)...\n"
                  "Approved. This agent now belongs to Den.\n");
}

TEST_F(DeviceClaimTest, RunClaimPrintsNothingWhenTheCreationFails) {
    stub.on("POST", "/agent/v1/claims", {StubResponse(429)});

    const ClaimOutcome record = run_claim(client, clock, request, out);

    ASSERT_FALSE(record);
    // The steps need the code and the address from the answer, so nothing can be printed before
    // the creation has worked.
    EXPECT_EQ(out.str(), "");
    // A 429 ends the creation at once, whereas during the polls it only makes the next wait
    // longer.
    EXPECT_EQ(claim_error_code(record.error()), "busy");
}

TEST_F(DeviceClaimTest, AFailedWriteEndsTheClaim) {
    // With badbit set, every write to the stream fails. The single answer is an approval, so the
    // line that reports it is the first write to be tried.
    out.setstate(std::ios::badbit);

    const ClaimOutcome record = poll({StubResponse(200, R"({"status":"approved"})")}, pending());

    // Even an approved claim gives no record when its progress cannot be written, so the caller
    // has nothing to save.
    ASSERT_FALSE(record);
    EXPECT_EQ(record.error().error().to_string(), "cannot write the claim's progress");
}

}  // namespace
}  // namespace veskaloom::claim
