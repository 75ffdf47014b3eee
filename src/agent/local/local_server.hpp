#pragma once
// The local app server's shared state: what every connection of the browser app's server reads
// (its port, the app token, the ticket store, the facts about this install) and what its routes
// use to reach the agent. It lives as long as the last connection or the guard holds it.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/doctor/doctor_checks.hpp"
#include "agent/identity/identity.hpp"
#include "agent/local/answer.hpp"
#include "agent/local/embedded_table.hpp"
#include "agent/local/tickets.hpp"
#include "agent/runtime/event_log.hpp"
#include "base/async/blocking_pool.hpp"
#include "base/async/semaphore.hpp"
#include "base/async/task.hpp"
#include "base/clock.hpp"
#include "platform/paths.hpp"

namespace veskaloom::runtime {
class AgentControl;
}

namespace veskaloom::claim {
class ClaimFlow;
}

namespace veskaloom::local {

struct LocalServer;
struct ApiRequest;

// The doctor's checks of this install, without asking the agent (it does not ask itself).
// Blocking: routes run it in the blocking pool.
using DoctorRunner = std::function<std::vector<doctor::DoctorCheck>()>;

inline constexpr std::size_t k_local_pool_threads = 4;

// What answers the JSON API under /local/v1/ (route_local_api).
using ApiRouter = async::Task<Answer> (*)(std::shared_ptr<LocalServer> server, ApiRequest request);

// Facts about this install that the routes need, fixed at start-up.
struct LocalServerContext {
    std::string device_name;       // the name a claim is made under when the app gives none
    std::string fingerprint;       // the agent key's fingerprint as shown to users
    std::string config_file_text;  // agent.toml's path as shown to users
    std::filesystem::path config_file;
    std::filesystem::path ports_file;  // ports.toml in the state folder
    std::optional<std::string> dashboard_url;
    // The install's paths when the boost service belongs to it, else none.
    std::optional<platform::AgentPaths> boost_paths;
    u16 port = 0;  // the port the server listens on
};

struct LocalServer {
    LocalServer(u16 port, std::string token, std::shared_ptr<runtime::AgentControl> agent,
                LocalServerContext context, runtime::EventLog events,
                std::shared_ptr<claim::ClaimFlow> claim_flow = nullptr, DoctorRunner doctor = {});

    const u16 port;
    const std::string token;
    // How routes ask the agent's main task; the runtime owns its shape.
    const std::shared_ptr<runtime::AgentControl> agent;
    const LocalServerContext context;
    const runtime::EventLog events;
    // The app's claim, and the doctor's checks (both absent in servers made for tests).
    const std::shared_ptr<claim::ClaimFlow> claim_flow;
    const DoctorRunner doctor;
    TicketStore tickets;
    // One operation of each kind at a time.
    async::AsyncLock doctor_lock;
    async::AsyncLock website_lock;
    async::AsyncLock settings_lock;
    async::AsyncLock bug_report_lock;
    // The routes' blocking work: the doctor's checks, the games list, the website check, the
    // settings saves and bug reports. Its threads are joined when the server goes.
    async::BlockingPool pool{k_local_pool_threads};
    // The files served outside /local/, the router of the API, and the clock that ages tickets;
    // tests swap them.
    EmbeddedTable web_files = app_web_files();
    ApiRouter api_router;
    const Clock* clock;
};

// A server with an empty ticket store and every lock free.
std::shared_ptr<LocalServer> new_local_server(u16 port, std::string token,
                                              std::shared_ptr<runtime::AgentControl> agent,
                                              LocalServerContext context, runtime::EventLog events,
                                              std::shared_ptr<claim::ClaimFlow> claim_flow = nullptr,
                                              DoctorRunner doctor = {});

// A new one-time ticket, valid for 600 s. A failing system random source stops the process
// ("the system random source failed").
std::string issue_ticket(LocalServer& server);

// Takes a matching, unexpired ticket out of the store: true once per ticket.
bool redeem_ticket(LocalServer& server, std::string_view presented);

// Whether `presented` is the app token, in time that depends only on the lengths.
bool token_matches(const LocalServer& server, std::string_view presented);

// The token or ticket text made from the system random source; none (the source failed) stops
// the process with "the system random source failed".
std::string secret_or_stop(std::optional<std::string> text);

// This computer's host name as a device name for a claim (the claim's own default when
// nothing of it is usable).
std::string default_device_name();

// Whether the boost service belongs to this install: the paths are the machine-wide ones and
// the service is installed (a failed query counts as installed). Asks systemd only for the
// machine-wide paths.
bool boost_service_present(const platform::AgentPaths& paths);

// Held by the agent's main task while the server runs. Dropping it stops accepting, rewrites
// local-ui.json with the same token and port and pid null (a failure is ignored, the file then
// names a process that no longer serves it), and lets go of the server, which goes away with
// the last connection that still holds it. Used and dropped on the loop's thread.
class LocalServerGuard {
public:
    LocalServerGuard(platform::AgentPaths paths, async::AbortOnDrop accept_loop,
                     std::shared_ptr<LocalServer> server);
    LocalServerGuard(LocalServerGuard&&) noexcept = default;
    LocalServerGuard& operator=(LocalServerGuard&&) = delete;
    LocalServerGuard(const LocalServerGuard&) = delete;
    LocalServerGuard& operator=(const LocalServerGuard&) = delete;
    ~LocalServerGuard();

    const std::shared_ptr<LocalServer>& server() const { return server_; }

private:
    platform::AgentPaths paths_;
    std::optional<async::AbortOnDrop> accept_loop_;
    std::shared_ptr<LocalServer> server_;
};

}  // namespace veskaloom::local
