/*
 * Maps service states and error flags to choices, and retries a link fetch. The probe, fetch,
 * clock and pause come from the caller, and nothing is kept between calls.
 */
#include "app/agent_choice.hpp"

namespace veskaloom::app {

using platform::ServiceState;

AgentMode choose_mode(ServiceState service, const std::function<bool()>& agent_answers) {
    // Returns before the probe, which runs only without an installed service.
    if (service != ServiceState::NotInstalled) return AgentMode::service;
    return agent_answers() ? AgentMode::attached : AgentMode::hosting;
}

FirstContent first_content(bool agent_error, ServiceState last_state) {
    if (agent_error) return FirstContent::cannot_run;
    if (last_state == ServiceState::Stopped) return FirstContent::service_stopped;
    return FirstContent::fetch_link;
}

FetchFailure fetch_failure(bool agent_error, bool service_mode) {
    if (agent_error) return FetchFailure::keep_page;
    return service_mode ? FetchFailure::not_answering : FetchFailure::cannot_run;
}

Result<std::string> fetch_link_patiently(const std::function<Result<std::string>()>& fetch,
                                         const Clock& clock, const std::function<void(u64 ms)>& pause) {
    const u64 deadline = clock.monotonic_ms() + k_link_patience_ms;
    for (;;) {
        Result<std::string> link = fetch();
        // Checked after the fetch, so at least one attempt is made. With instant failures and
        // exact pauses, attempts fall at 0, 150, and so on up to 15,000 ms.
        if (link || clock.monotonic_ms() >= deadline) return link;
        pause(k_link_retry_ms);
    }
}

}  // namespace veskaloom::app
