#pragma once
// Starting the app page, once, while the agent starts: the listener on 127.0.0.1, the app
// token, local-ui.json, the shared LocalServer and its accept loop on the agent's loop.

#include <memory>
#include <optional>
#include <string>

#include "agent/claim/claim_flow.hpp"
#include "agent/config/config.hpp"
#include "agent/identity/identity.hpp"
#include "agent/local/local_server.hpp"
#include "agent/runtime/event_log.hpp"
#include "base/async/executor.hpp"
#include "base/result.hpp"
#include "platform/paths.hpp"

namespace veskaloom::local {

// The ports tried in turn before any free port: the configured one and the nine after it.
inline constexpr u32 k_app_ports_tried = 10;

// What the agent's main task hands over.
struct AppPageSettings {
    std::shared_ptr<runtime::AgentControl> agent;
    config::LocalUiConfig local_ui;  // its port and dashboard_url
    platform::AgentPaths paths;
    runtime::EventLog events;
    identity::Key32 public_key{};
    std::optional<std::string> api_url;  // the control plane's base address, for the app's claim
    claim::ClaimedCallback claimed;      // tells the runtime of a claim made in the app
};

// Binds 127.0.0.1 on the configured port or one of the nine after it (none past 65535), else
// on any free port (logged: "local app: ports <first>-<last> are taken (<last error>); using
// any free port"); keeps or makes the app token and writes local-ui.json with the port and this
// process; makes the app's claim flow and the doctor's runner; then starts the accept loop on `executor`'s
// loop (the caller's own: it must run there) and logs "app page on http://127.0.0.1:<port>/ (open it with
// `veskaloom open`)". The guard it gives stops it all again. Errors: "cannot listen on 127.0.0.1: <cause>",
// the error of reading the bound port, or that of write_local_ui_file (the listener is closed). A failing
// system random source stops the process.
Result<LocalServerGuard> start_app_page(const async::Executor& executor, AppPageSettings settings);

}  // namespace veskaloom::local
