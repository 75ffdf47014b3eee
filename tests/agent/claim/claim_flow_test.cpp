// The app's claim through its own interface, against a real HTTPS control-plane stand-in on
// loopback: the states an attempt goes through, its events, claim.toml, the claimed callback,
// and cancels that come early or too late.

#include "agent/claim/claim_flow.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testkit/eventually.hpp"
#include "testkit/http_stub.hpp"
#include "testkit/temp_dir.hpp"
#include "testkit/test_ca.hpp"

namespace veskaloom::claim {
namespace {

using namespace std::chrono_literals;
using local::views::ClaimError;
using local::views::ClaimView;
using test::eventually;
using test::HttpStub;
using test::StubRequest;
using test::StubResponse;

// Drives a ClaimFlow as the app does: start_claim_from_app sets off a worker that creates a claim
// by POST, polls it by GET and moves the view on from "starting". Each test scripts the stub's
// answers before the start and then waits for a state, because the worker runs on its own thread.
// Results come back by four ways: the view, the event log, the saved record and the callback. The
// answer below names claim c1 with an interval of one second, so polls go to /agent/v1/claims/c1
// and the first comes about a second after the creation.
const std::string k_created = R"({"claim_id":"c1","poll_secret":"s3cret","user_code":"WXYZ-1234",)"
                              R"("verification_uri":"https://dash.example/claim",)"
                              R"("verification_uri_complete":"https://dash.example/claim/WXYZ-1234",)"
                              R"("expires_in":600,"interval":1})";
const StubResponse k_pending(200, R"({"status":"pending"})");
const StubResponse k_approved(200, R"({"status":"approved","agent_id":"ag-1","account_label":"Den"})");

// Holds the parts of an event that the tests compare, with the kind turned into its word, so that
// an expected list can be written as plain literals.
struct Pushed {
    std::string kind;
    std::string text;
    json::Value data;

    // Lets EXPECT_EQ compare whole vectors, so an extra, missing or misplaced event fails as well
    // as a wrong text.
    bool operator==(const Pushed&) const = default;
};

class ClaimFlowTest : public testing::Test {
protected:
    // Flows made here share the fixture's paths, key and event log, so a second flow in a test
    // meets the same claim on disk and pushes into the same log. The callback captures the fixture
    // itself, which must therefore outlive a worker that may call it.
    std::shared_ptr<ClaimFlow> make_flow(std::optional<std::string> api_url,
                                         const Clock& clock = system_clock()) {
        return new_claim_flow(
            paths, std::move(api_url), public_key, events,
            [this](state::ClaimRecord record) { on_claimed(std::move(record)); }, clock);
    }

    // Starts from 0 at each call, so a later call returns the earlier events again and not just
    // the new ones.
    std::vector<Pushed> pushed() const {
        std::vector<Pushed> all;
        for (const runtime::UiEvent& event : runtime::events_after(events, 0, 200).events)
            all.push_back({std::string(event.kind.word()), event.text, event.data});
        return all;
    }

    // Looks at the view again and again until it matches or the wait runs out. A state that passes
    // between two looks can be missed; "waiting" is long enough to be seen because the first poll
    // comes a second after the creation.
    static bool reaches(const ClaimFlow& watched, std::string_view state) {
        return eventually([&] { return claim_flow_view(watched).state == state; });
    }

    // Counts by method alone, whatever the path, adding each comparison as 0 or 1. The cancel
    // tests use it to learn that a request has arrived while its delayed answer is still held
    // back.
    std::size_t requests_to(std::string_view method) const {
        std::size_t count = 0;
        for (const StubRequest& request : stub.requests()) count += request.method == method;
        return count;
    }

    // Whether the claimed callback ran `count` times. A test whose worker calls it waits for it,
    // so that the detached worker never runs on into a fixture that is gone.
    bool handed_over(std::size_t count) {
        // The lock is taken anew for each look and not held over the wait, since on_claimed needs
        // it to add the record. The count must match exactly, so a second call seen here does not
        // pass for one.
        return eventually([&] {
            const std::lock_guard lock(mutex);
            return claimed.size() == count;
        });
    }

    // Runs on the worker's thread, while the test reads both vectors, hence the mutex. The view is
    // read before the mutex is taken, so the two locks are not held together. It reads the
    // fixture's own flow, whichever flow called, so a test that brings another flow to approval
    // would record the wrong state.
    void on_claimed(state::ClaimRecord record) {
        // Called without the flow's lock: the flow can be read from here.
        const std::string seen = claim_flow_view(*flow).state;
        const std::lock_guard lock(mutex);
        claimed.push_back(std::move(record));
        states_when_claimed.push_back(seen);
    }

    // The order of these members matters, as each is built from those above it: ca writes into
    // dir, stub needs a certificate from ca, and flow needs stub's address, paths, public_key and
    // events.
    test::TempDir dir;
    test::TestCa ca{dir.path()};
    // Has to be in place before a flow sends its first request, or the TLS handshake with the
    // stub's own certificate would fail.
    test::TrustedCa trusted{ca};
    HttpStub stub{ca.issue("server")};
    platform::AgentPaths paths{dir / "agent.toml", dir / "state", dir / "run"};
    identity::Key32 public_key{};
    runtime::EventLog events = runtime::new_event_log();
    std::shared_ptr<ClaimFlow> flow = make_flow(stub.url());
    std::mutex mutex;
    std::vector<state::ClaimRecord> claimed;
    std::vector<std::string> states_when_claimed;
};

TEST_F(ClaimFlowTest, ANewFlowIsIdle) {
    // Before an attempt the view holds its state and the key's fingerprint and nothing else. The
    // values are given by position, so a member added to ClaimView in the middle shifts this list.
    EXPECT_EQ(claim_flow_view(*flow),
              (ClaimView{"idle", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                         identity::format_fingerprint(identity::key_fingerprint(public_key)), std::nullopt,
                         std::nullopt}));
}

TEST_F(ClaimFlowTest, AnApprovedClaimIsSavedAndHandedToTheRuntime) {
    stub.on("POST", "/agent/v1/claims", {StubResponse(201, k_created)});
    // One pending answer before the approval keeps the flow in "waiting" for two poll intervals,
    // so the checks on the code have time to run.
    stub.on("GET", "/agent/v1/claims/c1", {k_pending, k_approved});

    const std::optional<ClaimView> started = start_claim_from_app(flow, "Den's PC");

    ASSERT_TRUE(started);
    // The worker may have its answer before the view is taken, so either state is right here.
    EXPECT_TRUE(started->state == "starting" || started->state == "waiting") << started->state;
    ASSERT_TRUE(reaches(*flow, "waiting"));
    const ClaimView waiting = claim_flow_view(*flow);
    EXPECT_EQ(waiting.code, "WXYZ-1234");
    EXPECT_EQ(waiting.approval_url, "https://dash.example/claim/WXYZ-1234");
    EXPECT_EQ(waiting.approval_page, "https://dash.example/claim");
    ASSERT_TRUE(reaches(*flow, "approved"));
    const ClaimView done = claim_flow_view(*flow);
    EXPECT_EQ(done.account, "Den");
    // The code and its countdown end with the approval, while the approval address stays in the
    // view.
    EXPECT_EQ(done.code, std::nullopt);
    EXPECT_EQ(done.expires_in_s, std::nullopt);
    EXPECT_EQ(done.approval_url, "https://dash.example/claim/WXYZ-1234");
    EXPECT_EQ(done.error, std::nullopt);

    // The state turns to "approved" before the callback runs, so having seen that state does not
    // mean that the record has been handed over.
    ASSERT_TRUE(handed_over(1));
    const std::optional<state::ClaimRecord> saved = state::load_claim(paths);
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->account_label, "Den");
    EXPECT_EQ(saved->agent_id, "ag-1");
    EXPECT_EQ(saved->api_url, stub.url());
    {
        const std::lock_guard lock(mutex);
        // Comparing with a list of one shows both that the callback ran once and that it got the
        // same record as the disk.
        EXPECT_EQ(claimed, std::vector<state::ClaimRecord>{*saved});
        EXPECT_EQ(states_when_claimed, std::vector<std::string>{"approved"});
    }
    EXPECT_EQ(pushed(), (std::vector<Pushed>{{"setup_started", "Setup started", nullptr},
                                             {"setup_done", "Setup finished", {{"account", "Den"}}}}));
    // The apostrophe is dropped from the name before it is sent: "Den's PC" goes out as "Dens PC".
    EXPECT_NE(stub.requests().front().body.find(R"("device_name":"Dens PC")"), std::string::npos);
}

TEST_F(ClaimFlowTest, TwoQuickStartsShareOneAttempt) {
    // The 300 ms hold the first attempt in "starting" while the second start comes in. Without
    // them the first view could already say "waiting".
    stub.on("POST", "/agent/v1/claims", {StubResponse(201, k_created).after(300ms)});
    stub.on("GET", "/agent/v1/claims/c1", {k_approved});

    const std::optional<ClaimView> first = start_claim_from_app(flow, std::nullopt);
    const std::optional<ClaimView> second = start_claim_from_app(flow, std::nullopt);

    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->state, "starting");
    EXPECT_EQ(second->state, "starting");
    ASSERT_TRUE(reaches(*flow, "approved"));
    // The second start got a view, not a refusal, yet it caused no request of its own.
    EXPECT_EQ(requests_to("POST"), 1u);
    ASSERT_TRUE(handed_over(1));
}

TEST_F(ClaimFlowTest, AClaimOnDiskRefusesAStartInAnyState) {
    // A flow without an address fails without using the network, which is a quick way to a state
    // other than "idle".
    const std::shared_ptr<ClaimFlow> without_url = make_flow(std::nullopt);
    ASSERT_TRUE(start_claim_from_app(without_url, std::nullopt));
    ASSERT_EQ(claim_flow_view(*without_url).state, "failed");
    // Saved after the failed attempt on purpose: a record already on disk would have refused that
    // first start too, and the flow would still be idle.
    ASSERT_TRUE(state::save_claim({"ag-0", "Old", 1, "https://x", std::nullopt}, paths));

    // A refusal is an empty optional and leaves the view as it was, unlike a start that fails,
    // which returns a view with the error.
    EXPECT_EQ(start_claim_from_app(without_url, std::nullopt), std::nullopt);
    EXPECT_EQ(claim_flow_view(*without_url).state, "failed");
}

TEST_F(ClaimFlowTest, WithoutAnAddressTheStartFailsWithOnlyThatEvent) {
    const std::shared_ptr<ClaimFlow> without_url = make_flow(std::nullopt);

    const std::optional<ClaimView> view = start_claim_from_app(without_url, std::nullopt);

    ASSERT_TRUE(view);
    // The failure is already in the returned view, so there is nothing to wait for.
    EXPECT_EQ(view->state, "failed");
    EXPECT_EQ(view->error,
              (ClaimError{"no_api_url", "no API URL: set [api] url in " + paths.config_file.string() +
                                            " or VESKALOOM_API_URL"}));
    // No "setup_started" comes before it, as no attempt began. The text says "did not start",
    // where a failure after the creation says "did not finish" or "could not be saved".
    EXPECT_EQ(pushed(),
              (std::vector<Pushed>{{"setup_failed", "Setup did not start", {{"code", "no_api_url"}}}}));
}

TEST_F(ClaimFlowTest, ACancelOutsideAnAttemptChangesNothing) {
    const ClaimView idle = claim_flow_view(*flow);
    // The whole view is compared, so a cancel that wiped an old error or changed the state to
    // "cancelled" would fail here.
    EXPECT_EQ(cancel_claim_from_app(*flow), idle);

    const std::shared_ptr<ClaimFlow> failed = make_flow(std::nullopt);
    ASSERT_TRUE(start_claim_from_app(failed, std::nullopt));
    const ClaimView before = claim_flow_view(*failed);
    EXPECT_EQ(cancel_claim_from_app(*failed), before);
    EXPECT_EQ(before.state, "failed");
}

TEST_F(ClaimFlowTest, ACancelWhileTheClaimIsCreatedEndsTheAttemptQuietly) {
    stub.on("POST", "/agent/v1/claims", {StubResponse(201, k_created).after(500ms)});
    stub.on("GET", "/agent/v1/claims/c1", {k_approved});
    ASSERT_TRUE(start_claim_from_app(flow, std::nullopt));
    // Once the POST has arrived, its answer is held back for 500 ms, so the cancel surely falls
    // into the creation.
    ASSERT_TRUE(eventually([&] { return requests_to("POST") == 1; }));

    const ClaimView cancelled = cancel_claim_from_app(*flow);

    EXPECT_EQ(cancelled.state, "cancelled");
    EXPECT_EQ(cancelled.code, std::nullopt);
    // The answer comes 500 ms later; a worker that went on would poll a second after it.
    std::this_thread::sleep_for(2500ms);
    // The answer (500 ms) and one interval (1 s) are over by now with a second to spare, so an
    // unwanted poll would already have been counted.
    EXPECT_EQ(claim_flow_view(*flow).state, "cancelled");
    EXPECT_EQ(requests_to("GET"), 0u);
    // A cancel pushes no event of its own, so the log ends with the start.
    EXPECT_EQ(pushed(), (std::vector<Pushed>{{"setup_started", "Setup started", nullptr}}));
    EXPECT_FALSE(state::load_claim(paths));
}

TEST_F(ClaimFlowTest, AnApprovalThatCrossesACancelStillCounts) {
    stub.on("POST", "/agent/v1/claims", {StubResponse(201, k_created)});
    // The approval is held back for 700 ms, so that the cancel below arrives while the poll is
    // under way.
    stub.on("GET", "/agent/v1/claims/c1", {StubResponse(k_approved).after(700ms)});
    ASSERT_TRUE(start_claim_from_app(flow, std::nullopt));
    ASSERT_TRUE(eventually([&] { return requests_to("GET") == 1; }));

    EXPECT_EQ(cancel_claim_from_app(*flow).state, "cancelled");

    // "cancelled" is not final here: the control plane has already given its approval, so the flow
    // moves on, saves the record and hands it over.
    ASSERT_TRUE(reaches(*flow, "approved"));
    EXPECT_TRUE(state::load_claim(paths));
    ASSERT_TRUE(handed_over(1));
}

TEST_F(ClaimFlowTest, ARejectionFailsTheAttemptAndKeepsThePages) {
    stub.on("POST", "/agent/v1/claims", {StubResponse(201, k_created)});
    stub.on("GET", "/agent/v1/claims/c1", {StubResponse(200, R"({"status":"rejected"})")});
    ASSERT_TRUE(start_claim_from_app(flow, std::nullopt));

    ASSERT_TRUE(reaches(*flow, "failed"));

    const ClaimView failed = claim_flow_view(*flow);
    EXPECT_EQ(
        failed.error,
        (ClaimError{
            "rejected",
            "the claim was rejected in the dashboard. If that was a mistake, run `veskaloom claim` again"}));
    // A rejected code is of no more use, so it goes along with its countdown, while the page stays
    // in the view.
    EXPECT_EQ(failed.code, std::nullopt);
    EXPECT_EQ(failed.expires_in_s, std::nullopt);
    EXPECT_EQ(failed.approval_page, "https://dash.example/claim");
    EXPECT_EQ(pushed().back(), (Pushed{"setup_failed", "Setup did not finish", {{"code", "rejected"}}}));
}

TEST_F(ClaimFlowTest, AClaimThatCannotBeSavedFailsButKeepsItsCode) {
    // A plain file at this path keeps the state folder from being created, so the save fails after
    // a good approval.
    test::write_text(paths.state_dir, "a file where the state folder belongs");
    stub.on("POST", "/agent/v1/claims", {StubResponse(201, k_created)});
    stub.on("GET", "/agent/v1/claims/c1", {k_approved});
    ASSERT_TRUE(start_claim_from_app(flow, std::nullopt));

    ASSERT_TRUE(reaches(*flow, "failed"));

    const ClaimView failed = claim_flow_view(*flow);
    ASSERT_TRUE(failed.error);
    EXPECT_EQ(failed.error->code, "save_failed");
    EXPECT_FALSE(failed.error->detail.empty());
    // Unlike after a rejection, the code and its countdown stay when the save is what failed.
    EXPECT_EQ(failed.code, "WXYZ-1234");
    EXPECT_TRUE(failed.expires_in_s);
    EXPECT_EQ(pushed().back(),
              (Pushed{"setup_failed", "Setup could not be saved", {{"code", "save_failed"}}}));
    const std::lock_guard lock(mutex);
    // The record is handed over after a successful save, so the runtime does not get a claim that
    // the disk lacks.
    EXPECT_TRUE(claimed.empty());
}

TEST_F(ClaimFlowTest, TheCodesLifetimeCountsDown) {
    // Static because the flow gets it by reference and its detached worker may still run when this
    // test returns.
    static ManualClock clock(5'000);
    const std::shared_ptr<ClaimFlow> timed = make_flow(stub.url(), clock);
    stub.on("POST", "/agent/v1/claims", {StubResponse(201, k_created)});
    stub.on("GET", "/agent/v1/claims/c1", {k_pending});
    ASSERT_TRUE(start_claim_from_app(timed, std::nullopt));
    ASSERT_TRUE(reaches(*timed, "waiting"));

    EXPECT_EQ(claim_flow_view(*timed).expires_in_s, 600u);
    clock.advance(1000);
    EXPECT_EQ(claim_flow_view(*timed).expires_in_s, 599u);
    // Now 2,999 ms have passed and 597,001 ms are left, which shows as 597. The time left is
    // rounded down; rounding down the time passed would give 598.
    clock.advance(1999);
    EXPECT_EQ(claim_flow_view(*timed).expires_in_s, 597u);
    // This goes beyond the 600 seconds, and the unsigned count stops at 0 and does not wrap.
    // Reading the view does not end the attempt, so the state is still "waiting".
    clock.advance(600'000);
    EXPECT_EQ(claim_flow_view(*timed).expires_in_s, 0u);
    EXPECT_EQ(claim_flow_view(*timed).state, "waiting");

    // Besides clearing the countdown, the cancel tells the worker to stop, which would otherwise
    // go on polling.
    EXPECT_EQ(cancel_claim_from_app(*timed).expires_in_s, std::nullopt);
}

TEST(WaitOrCancel, EndsSoonAfterTheCancel) {
    std::atomic<bool> cancel{false};
    std::thread raiser([&] {
        std::this_thread::sleep_for(100ms);
        cancel = true;
    });
    const auto started = std::chrono::steady_clock::now();
    wait_or_cancel(cancel, 10s);
    const auto took = std::chrono::steady_clock::now() - started;
    raiser.join();
    // The limit is the 100 ms until the cancel, one check interval in which it may go unseen, and
    // 100 ms for a busy machine. A wait that missed the cancel would take 10 s.
    EXPECT_LT(took, 100ms + k_cancel_check_interval + 100ms);

    const auto again = std::chrono::steady_clock::now();
    std::atomic<bool> never{false};
    wait_or_cancel(never, 50ms);
    // Without a cancel the wait lasts its full time. There is no upper limit, as a sleep may
    // overrun on a busy machine.
    EXPECT_GE(std::chrono::steady_clock::now() - again, 50ms);
}

}  // namespace
}  // namespace veskaloom::claim
