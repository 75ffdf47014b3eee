// `veskaloom claim` as a process against an HTTPS stand-in of the control plane, whose CA the
// program trusts through SSL_CERT_FILE: the steps it prints, the claim file it saves, and how a
// rejected, expired or unanswered claim ends.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "agent/identity/identity.hpp"
#include "agent/state/claim.hpp"
#include "program.hpp"
#include "testkit/http_stub.hpp"
#include "testkit/temp_dir.hpp"
#include "testkit/test_ca.hpp"

namespace veskaloom::test {
namespace {

using namespace std::chrono_literals;

// The answer to a new claim. The lifetime is in seconds, so 600 is printed as 10 minutes, and the
// interval of 1 keeps the pause between polls short. The claim id returns in the path of the polls
// and the poll secret in their Authorization header.
std::string created(u64 expires_in) {
    return R"({"claim_id":"c1","poll_secret":"s3cret","user_code":"WXYZ-1234",)"
           R"("verification_uri":"https://dash.example/claim","expires_in":)" +
           std::to_string(expires_in) + R"(,"interval":1})";
}

const StubResponse k_pending(200, R"({"status":"pending"})");
const StubResponse k_approved(200, R"({"status":"approved","agent_id":"ag-1","account_label":"Den"})");

class ClaimProgram : public testing::Test {
protected:
    // Runs the program against the stub with this fixture's own config and state folder, so that
    // it cannot touch a real claim on the machine. Extra arguments go last, after the common ones.
    platform::ProgramOutput claim(std::vector<std::string> more = {}) {
        std::vector<std::string> args{
            "claim",       "--api",           stub.url(), "--config", (dir / "agent.toml").string(),
            "--state-dir", state_dir.string()};
        args.insert(args.end(), more.begin(), more.end());
        return veskaloom(args);
    }

    // Meant to be called after claim(): the state folder starts without a key, and the program
    // creates one during its run.
    std::string fingerprint() const {
        Result<identity::AgentKeypair> key = identity::read_identity_key(state_dir / "identity.key");
        return key ? identity::format_fingerprint(identity::key_fingerprint(key->public_key)) : "";
    }

    // The order of these members is their order of construction and must stay: the CA is made in
    // the folder, trusted once it exists, and then issues the certificate the stub serves. The
    // paths at the end reuse the state folder given to the program.
    TempDir dir;
    TestCa ca{dir.path()};
    TrustedCa trusted{ca};
    HttpStub stub{ca.issue("server")};
    std::filesystem::path state_dir = dir / "state";
    platform::AgentPaths paths{dir / "agent.toml", state_dir, dir / "run"};
};

TEST_F(ClaimProgram, WaitsForTheApprovalAndSavesTheClaim) {
    stub.on("POST", "/agent/v1/claims", {StubResponse(201, created(600))});
    stub.on("GET", "/agent/v1/claims/c1", {k_pending, k_approved});

    const platform::ProgramOutput output = claim({"--name", "Den's PC"});

    ASSERT_EQ(output.exit_code, 0) << output.err;
    EXPECT_EQ(output.out,
              "To connect this agent to your account:\n"
              "  1. Open https://dash.example/claim\n"
              "  2. Enter the code WXYZ-1234\n"
              "  Check that the dashboard shows this key fingerprint: " +
                  fingerprint() +
                  "\n"
                  "Waiting for approval (the code expires in 10 minutes)...\n"
                  "Approved. This agent now belongs to Den.\n"
                  "Saved. Start the agent with `veskaloom run` (or restart the service).\n");
    EXPECT_EQ(output.err, "");
    const std::optional<state::ClaimRecord> saved = state::load_claim(paths);
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->agent_id, "ag-1");
    EXPECT_EQ(saved->account_label, "Den");
    EXPECT_EQ(saved->api_url, stub.url());
    // Just the scheme and host of the verification address are kept; its path /claim is dropped.
    EXPECT_EQ(saved->website, "https://dash.example");
    // The time was taken in another process, so a minute of difference is allowed.
    EXPECT_NEAR(static_cast<double>(saved->claimed_at), static_cast<double>(state::unix_time_secs()), 60);
    const std::vector<StubRequest> requests = stub.requests();
    // One request creates the claim and two poll it: the first poll gets the pending answer, the
    // second the approval.
    ASSERT_EQ(requests.size(), 3u);
    // The apostrophe of the given name is left out of the name that is sent.
    EXPECT_NE(requests[0].body.find(R"("device_name":"Dens PC")"), std::string::npos) << requests[0].body;
    EXPECT_EQ(requests[2].header("authorization"), "Bearer s3cret");
}

TEST_F(ClaimProgram, AClaimedAgentIsClaimedAgainOnlyWithForce) {
    // Written with the same state code that reads claims, so the program finds an earlier claim in
    // its state folder.
    ASSERT_TRUE(state::save_claim({"ag-0", "Old account", 1, "https://old.example", std::nullopt}, paths));

    const platform::ProgramOutput refused = claim();

    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_EQ(refused.err,
              "veskaloom: this agent is already claimed by Old account (agent ag-0). Use --force to claim it "
              "again\n");
    // The refusal has to come before any network use, so that an existing claim is not disturbed
    // by a new one being opened.
    EXPECT_EQ(stub.connections(), 0u);

    // The stub gets its answers just now, as the refused run above needed none.
    stub.on("POST", "/agent/v1/claims", {StubResponse(201, created(600))});
    stub.on("GET", "/agent/v1/claims/c1", {k_approved});
    const platform::ProgramOutput forced = claim({"--force"});

    ASSERT_EQ(forced.exit_code, 0) << forced.err;
    EXPECT_EQ(state::load_claim(paths)->account_label, "Den");
}

struct EndCase {
    const char* name;
    u64 expires_in;
    std::vector<StubResponse> polls;
    // Without the `veskaloom: ` prefix and the final newline, which the test adds.
    std::string error;
};

// ClaimProgram is already a testing::Test, so the parameter comes from WithParamInterface;
// TestWithParam would bring in a second Test base.
class ClaimProgramEnds : public ClaimProgram, public testing::WithParamInterface<EndCase> {};

TEST_P(ClaimProgramEnds, WithoutAClaimFile) {
    stub.on("POST", "/agent/v1/claims", {StubResponse(201, created(GetParam().expires_in))});
    stub.on("GET", "/agent/v1/claims/c1", GetParam().polls);

    const platform::ProgramOutput output = claim();

    EXPECT_EQ(output.exit_code, 1);
    EXPECT_EQ(output.err, "veskaloom: " + GetParam().error + "\n");
    // The claim itself was created, so the instructions are on standard output even though the run
    // fails.
    EXPECT_TRUE(output.out.starts_with("To connect this agent to your account:\n")) << output.out;
    EXPECT_FALSE(state::load_claim(paths));
}

// The rejected claim has plenty of time left, so the answer alone must end it. The expired one has
// 2 seconds with a poll interval of 1 and hears nothing but pending, so the program must stop by
// its own clock.
INSTANTIATE_TEST_SUITE_P(
    Values, ClaimProgramEnds,
    testing::Values(
        EndCase{
            "Rejected",
            600,
            {k_pending, StubResponse(200, R"({"status":"rejected"})")},
            "the claim was rejected in the dashboard. If that was a mistake, run `veskaloom claim` again"},
        EndCase{"Expired",
                2,
                {k_pending},
                "the code expired before it was approved. Run `veskaloom claim` again for a new code"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(ClaimProgram, AServerThatDoesNotAnswerInTimeIsNotReachable) {
    // The reply is held back for 25 seconds, longer than the program is meant to wait.
    stub.on("POST", "/agent/v1/claims", {StubResponse(201, created(600)).after(25s)});

    const auto started = std::chrono::steady_clock::now();
    const platform::ProgramOutput output = claim();
    const auto took = std::chrono::steady_clock::now() - started;

    EXPECT_EQ(output.exit_code, 1);
    // The wording in the middle comes from the network layer, so the start, the end and the words
    // `timed out` are checked separately.
    EXPECT_TRUE(output.err.starts_with("veskaloom: cannot reach " + stub.url() + ": network error: "))
        << output.err;
    EXPECT_NE(output.err.find("timed out"), std::string::npos) << output.err;
    EXPECT_TRUE(output.err.ends_with(". Check your internet connection and the API URL\n")) << output.err;
    // The instructions need the code from the server's answer, so without one nothing is printed.
    EXPECT_EQ(output.out, "");
    // The lower bound shows that the program waited and did not fail at once; the upper one shows
    // that its own limit ended the wait, before the stub's late reply.
    EXPECT_GE(took, 19s);
    EXPECT_LT(took, 25s);
}

}  // namespace
}  // namespace veskaloom::test
