#pragma once
// The app's claim: the state behind the local API's claim routes. A start runs the claim
// exchange on a worker thread of its own ("veskaloom-claim"), which records the outcome,
// writes claim.toml on approval, tells the runtime through the claimed callback and pushes the
// user-facing events; the app reads the state with claim_flow_view and may cancel.
//
// Threads and locks: the attempt's state is behind one lock, taken briefly by the routes and by
// the worker, never across a request, a sleep or the claimed callback. Events are pushed while
// that lock is held, so it is always taken before the event log's own. Each attempt has its own
// cancel flag; a worker whose flag is raised ends without touching the state (an approval that
// arrives anyway is still saved and shown), so an old worker never overwrites a later attempt.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "agent/identity/identity.hpp"
#include "agent/local/views/claim_view.hpp"
#include "agent/runtime/event_log.hpp"
#include "agent/state/claim.hpp"
#include "base/clock.hpp"
#include "platform/paths.hpp"

namespace veskaloom::claim {

// Tells the runtime that the agent is claimed; called on the claim worker's thread, without any
// lock held, once claim.toml holds the record.
using ClaimedCallback = std::function<void(state::ClaimRecord)>;

// How often a waiting worker looks at its cancel flag.
inline constexpr std::chrono::milliseconds k_cancel_check_interval{200};

class ClaimFlow;

// A flow in state "idle". `api_url` is the control plane's base address (none: the host gave
// none); `clock` times the user code's expiry and must outlive the flow and its workers.
std::shared_ptr<ClaimFlow> new_claim_flow(platform::AgentPaths paths, std::optional<std::string> api_url,
                                          const identity::Key32& public_key, runtime::EventLog events,
                                          ClaimedCallback claimed, const Clock& clock = system_clock());

// A copy of the attempt's state for the app; expires_in_s counts down to 0 while waiting.
local::views::ClaimView claim_flow_view(const ClaimFlow& flow);

// Starts an attempt (a start while one is starting or waiting joins it). None when claim.toml
// already holds a claim: nothing changes then. Without a base address the attempt fails at once
// with "no_api_url"; a thread that cannot start fails it with "other".
std::optional<local::views::ClaimView> start_claim_from_app(const std::shared_ptr<ClaimFlow>& flow,
                                                            std::optional<std::string> device_name);

// Cancels a starting or waiting attempt (its code and approval pages are cleared); any other
// state stays as it is.
local::views::ClaimView cancel_claim_from_app(ClaimFlow& flow);

// What the flow was made with: the install's paths (claim.toml among them), the control plane's
// base address and the agent's public key.
const platform::AgentPaths& claim_flow_paths(const ClaimFlow& flow);
const std::optional<std::string>& claim_flow_api_url(const ClaimFlow& flow);
const identity::Key32& claim_flow_public_key(const ClaimFlow& flow);

// Returns after `duration`, or soon (within k_cancel_check_interval) after `cancel` is raised.
void wait_or_cancel(const std::atomic<bool>& cancel, std::chrono::milliseconds duration);

}  // namespace veskaloom::claim
