/*
 * Starts, stops and reports on services through the platform layer. Starting and stopping each
 * send the request first and then wait for the state it should lead to, so success means the state
 * was reached. A failed request returns at once, without the wait, and the message for the person
 * is printed only after both steps succeed.
 */
#include "agent/service/control.hpp"

namespace veskaloom::service {

Result<void> start_and_wait(std::string_view name) {
    VK_TRY(platform::start_service(name));
    return platform::wait_service_state(name, platform::ServiceState::Running, k_service_wait_secs);
}

Result<void> stop_and_wait(std::string_view name) {
    VK_TRY(platform::stop_service(name));
    return platform::wait_service_state(name, platform::ServiceState::Stopped, k_service_wait_secs);
}

Result<void> start_agent_service(std::ostream& out) {
    VK_TRY(start_and_wait(platform::k_agent_service));
    out << "Veskaloom is running.\n";
    return {};
}

Result<void> stop_agent_service(std::ostream& out) {
    VK_TRY(stop_and_wait(platform::k_agent_service));
    out << "Veskaloom is stopped. It starts again with Linux, or with `veskaloom service start`.\n";
    return {};
}

Result<void> print_agent_service_status(std::ostream& out) {
    // The query returns a bare state with no room for an error, so a systemd that cannot be
    // reached has to fail here first.
    VK_TRY(platform::connect_service_manager());
    out << service_state_text(platform::query_service_state(platform::k_agent_service)) << "\n";
    return {};
}

std::string_view service_state_text(platform::ServiceState state) {
    switch (state) {
        case platform::ServiceState::NotInstalled: return "not installed";
        case platform::ServiceState::Stopped: return "stopped";
        case platform::ServiceState::Changing: return "starting or stopping";
        case platform::ServiceState::Running: return "running";
        case platform::ServiceState::Unknown: return "unknown";
    }
    // Reached only by a value outside the enumerators.
    return "unknown";
}

}  // namespace veskaloom::service
