#pragma once
// Claiming the agent for an account: the device-code exchange with the control plane. The agent
// asks for a claim with its public key, gets a short user code and an approval page, and polls
// until the owner approves the claim in the dashboard, rejects it, or the code expires. Two
// front ends drive it: the `claim` command (run_claim, on the console) and the app's claim flow
// (claim_flow.hpp), which can cancel.
//
// Everything here blocks its thread: the console's, or a claim worker's.

#include <atomic>
#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "agent/api/api_client.hpp"
#include "agent/identity/identity.hpp"
#include "agent/state/claim.hpp"
#include "base/outcome.hpp"
#include "base/result.hpp"

namespace veskaloom::claim {

inline constexpr std::string_view k_agent_version = "0.1.0";
// The system named in a claim request.
inline constexpr std::string_view k_claim_os = "linux";
// Every claim request goes through a client with this limit.
inline constexpr std::chrono::milliseconds k_claim_request_limit = std::chrono::seconds(20);

// The longest waits and codes the control plane may ask for.
inline constexpr u64 k_max_expires_in_s = 3600;
inline constexpr u64 k_max_poll_interval_s = 60;
// The longest texts kept of the answer, in characters.
inline constexpr std::size_t k_user_code_limit = 32;
inline constexpr std::size_t k_verification_uri_limit = 512;
inline constexpr std::size_t k_verification_uri_complete_limit = 600;

struct ClaimRequest {
    std::string api_url;  // as configured, not yet normalised
    identity::Key32 public_key{};
    std::string device_name;
};

// A claim waiting for approval.
struct PendingClaim {
    std::string api_url;   // normalised
    std::string claim_id;  // 1 to 64 of A-Z a-z 0-9 - _
    // Sent back only as the bearer of the polls; never stored, logged or shown.
    std::string poll_secret;
    std::string user_code;                                 // at most 32 characters, no control characters
    std::string verification_uri;                          // the approval page; at most 512 characters
    std::optional<std::string> verification_uri_complete;  // with the code filled in; at most 600
    std::chrono::seconds expires_in{1};                    // 1 to 3600 s
    u64 interval_s = 1;                                    // the first wait between polls, 1 to 60 s
};

// What the poll loop needs of time, so that each front end gives its own.
class ClaimClock {
public:
    virtual ~ClaimClock() = default;
    // May return early when the caller's cancel flag is raised.
    virtual void sleep(std::chrono::seconds duration) = 0;
    // Since the clock was made, on a monotonic clock.
    virtual std::chrono::milliseconds elapsed() const = 0;
    // Whole seconds since 1970; 0 when the system clock is set earlier.
    virtual u64 unix_now() const = 0;
};

// The console's clock: sleeps the whole duration.
class ConsoleClock final : public ClaimClock {
public:
    void sleep(std::chrono::seconds duration) override;
    std::chrono::milliseconds elapsed() const override;
    u64 unix_now() const override;

private:
    std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
};

// Why a claim gave no record: rejected in the dashboard, cancelled by the app, or a failure
// with its message and causes.
class ClaimError {
public:
    enum class Kind : u8 { failed, rejected, cancelled };

    // A failure.
    ClaimError(Error error) : kind_(Kind::failed), error_(std::move(error)) {}
    static ClaimError rejected();
    static ClaimError cancelled();

    Kind kind() const { return kind_; }
    // For rejected and cancelled their own sentence.
    const Error& error() const { return error_; }

private:
    ClaimError(Kind kind, Error error) : kind_(kind), error_(std::move(error)) {}

    Kind kind_;
    Error error_;
};

using ClaimOutcome = Outcome<state::ClaimRecord, ClaimError>;

// The compact claim request body: agent_version, device_name (cleaned by agent_device_name),
// os and public_key (Base64), in this order.
std::string claim_request_body(const ClaimRequest& request);

// POST "<url>/agent/v1/claims" without a bearer. Errors: the message of normalize_api_url;
// claim_unreachable_error; "the API sent an unexpected claim response: <reader's text>"; "the
// API sent an unexpected claim id"; for 409 "this agent's key is already claimed by an account.
// ..."; for 429 "the API asks to slow down; wait a minute and try again"; otherwise "the API
// refused the claim request (HTTP <status> <error code or nothing>)". The answer's texts lose
// their control characters and are cut to their limits; expires_in and the interval are
// clamped into their ranges.
Result<PendingClaim> create_claim(const api::ApiTransport& transport, const ClaimRequest& request);

// The control plane's answer to a claim request (status 200 or 201) as a pending claim on the
// normalised `api_url`; the errors of create_claim that concern the body.
Result<PendingClaim> read_pending_claim(std::string api_url, std::string_view body);

// GET "<url>/agent/v1/claims/<id>" with the poll secret as bearer until the claim is approved,
// rejected or gone. Waits `interval` between polls (doubled after a failed request or a 5xx, at
// most 60 s; longer when asked with 429) and never past expires_in. Writes "Cannot reach the
// API (<text>); still trying..." after the first of a run of failed requests and every tenth,
// and "Approved. This agent now belongs to <label>." at the end; a failed write ends the poll.
// `cancel` is read after each sleep: raised, the poll ends as cancelled.
ClaimOutcome poll_claim(const api::ApiTransport& transport, const PendingClaim& pending, ClaimClock& clock,
                        std::ostream& out, const std::atomic<bool>& cancel);

// The console's claim: create_claim, the instructions (the approval page, the code, the key's
// fingerprint and the code's lifetime), then poll_claim. Nothing is written when the creation
// fails.
ClaimOutcome run_claim(const api::ApiTransport& transport, ClaimClock& clock, const ClaimRequest& request,
                       std::ostream& out);

// The app's short code for a claim error: rejected, cancelled, expired, no_internet,
// already_claimed, busy, bad_api_url or other; judged by the outermost message only.
std::string_view claim_error_code(const ClaimError& error);

// "cannot reach <url>: network error: <text>. Check your internet connection and the API URL"
Error claim_unreachable_error(std::string_view url, const api::ApiError& error);

// The scheme and host (with its port) of an approval page, the dashboard's own address; none
// when the scheme is not http or https or the host holds anything else than A-Z a-z 0-9 - . : [ ].
std::optional<std::string> website_of(std::string_view verification_uri);

// The text without control characters (U+0000 to U+001F and U+007F to U+009F), cut to its first
// `limit` characters.
std::string clean_text(std::string_view text, std::size_t limit);

}  // namespace veskaloom::claim
