/*
 * Builds the state that connections share, and handles the secrets and the shutdown around it.
 * Tickets go into the server's store through issue_ticket and leave through redeem_ticket, both
 * timed by the server's own clock, while token_matches compares against the fixed app token.
 * LocalServerGuard ends the accepting and then records in the UI file that nothing serves it.
 */
#include "agent/local/local_server.hpp"

#include <cstdlib>

#include "agent/api/device_name.hpp"
#include "agent/local/api_router.hpp"
#include "agent/local/ui_file.hpp"
#include "base/log.hpp"
#include "base/log_targets.hpp"
#include "platform/device_name.hpp"
#include "platform/random.hpp"
#include "platform/service.hpp"

namespace veskaloom::local {

namespace {

constexpr std::string_view k_log_target = log::k_local_target;

// Servers keep a plain pointer to this clock, so it has static storage and outlives them.
const SystemClock k_system_clock;

}  // namespace

LocalServer::LocalServer(u16 port_, std::string token_, std::shared_ptr<runtime::AgentControl> agent_,
                         LocalServerContext context_, runtime::EventLog events_,
                         std::shared_ptr<claim::ClaimFlow> claim_flow_, DoctorRunner doctor_)
    : port(port_),
      token(std::move(token_)),
      agent(std::move(agent_)),
      context(std::move(context_)),
      events(std::move(events_)),
      claim_flow(std::move(claim_flow_)),
      doctor(std::move(doctor_)),
      api_router(route_local_api),
      clock(&k_system_clock) {}

std::shared_ptr<LocalServer> new_local_server(u16 port, std::string token,
                                              std::shared_ptr<runtime::AgentControl> agent,
                                              LocalServerContext context, runtime::EventLog events,
                                              std::shared_ptr<claim::ClaimFlow> claim_flow,
                                              DoctorRunner doctor) {
    return std::make_shared<LocalServer>(port, std::move(token), std::move(agent), std::move(context),
                                         std::move(events), std::move(claim_flow), std::move(doctor));
}

// std::abort runs no destructors, so after a failure here a LocalServerGuard does not get to
// rewrite the UI file.
std::string secret_or_stop(std::optional<std::string> text) {
    if (!text) {
        VK_ERROR(k_log_target, "the system random source failed");
        std::abort();
    }
    return std::move(*text);
}

// The ticket is stamped with monotonic time, so setting the computer's wall clock does not change
// its age. redeem_ticket must read the same clock, or the two times could not be compared.
std::string issue_ticket(LocalServer& server) {
    std::string text = secret_or_stop(new_secret_text(platform::system_random()));
    server.tickets.add(text, server.clock->monotonic_ms());
    return text;
}

bool redeem_ticket(LocalServer& server, std::string_view presented) {
    return server.tickets.redeem(presented, server.clock->monotonic_ms());
}

// An ordinary comparison may stop at the first differing byte, and its timing would then tell how
// much of a guess was right.
bool token_matches(const LocalServer& server, std::string_view presented) {
    return presented.size() == server.token.size() &&
           constant_time_equal(as_bytes(presented), as_bytes(server.token));
}

std::string default_device_name() { return api::agent_device_name(platform::host_name()); }

bool boost_service_present(const platform::AgentPaths& paths) {
    // Any state but NotInstalled counts, so a service that is installed but stopped is present.
    return platform::is_machine_wide(paths) &&
           platform::query_service_state(platform::k_boost_service) != platform::ServiceState::NotInstalled;
}

LocalServerGuard::LocalServerGuard(platform::AgentPaths paths, async::AbortOnDrop accept_loop,
                                   std::shared_ptr<LocalServer> server)
    : paths_(std::move(paths)), accept_loop_(std::move(accept_loop)), server_(std::move(server)) {}

LocalServerGuard::~LocalServerGuard() {
    // Moving a shared_ptr leaves the source null, so a moved-from guard skips the file and only
    // the final holder writes it.
    if (!server_) return;  // moved away
    // Members are destroyed only after this body has run, so without the explicit reset the file
    // would be rewritten before accepting is stopped.
    accept_loop_.reset();
    const UiFile stopped{k_ui_file_format, server_->token, std::nullopt, std::nullopt};
    (void)write_local_ui_file(paths_, stopped);
}

}  // namespace veskaloom::local
