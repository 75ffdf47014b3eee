#pragma once
// The decisions of the desktop program that do not depend on its toolkit: which agent it shows,
// what a new window shows first, what a failed link fetch shows, and the patient fetch of the
// app link.

#include <functional>
#include <string>

#include "base/bytes.hpp"
#include "base/clock.hpp"
#include "base/result.hpp"
#include "platform/service.hpp"

namespace veskaloom::app {

// Settled once at start: the agent service's agent (any state but NotInstalled, Unknown too),
// an agent that already answers on the per-user status socket, or one this program runs.
enum class AgentMode { service, attached, hosting };
AgentMode choose_mode(platform::ServiceState service, const std::function<bool()>& agent_answers);

// What a new window shows first.
enum class FirstContent { cannot_run, service_stopped, fetch_link };
FirstContent first_content(bool agent_error, platform::ServiceState last_state);

// What a link fetch that gave up shows: nothing over a standing can't-run page, the
// does-not-answer page in service mode, else the can't-run page.
enum class FetchFailure { keep_page, not_answering, cannot_run };
FetchFailure fetch_failure(bool agent_error, bool service_mode);

inline constexpr u64 k_link_patience_ms = 15'000;
inline constexpr u64 k_link_retry_ms = 150;

// Calls `fetch` until it gives a link, pausing k_link_retry_ms after each failure; once
// k_link_patience_ms have passed since the first call, the last failure is the answer.
Result<std::string> fetch_link_patiently(const std::function<Result<std::string>()>& fetch,
                                         const Clock& clock, const std::function<void(u64 ms)>& pause);

}  // namespace veskaloom::app
