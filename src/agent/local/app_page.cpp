/*
 * Brings up the app page in a fixed order. The listener is bound first, because the port it really
 * got goes into the UI file, the server's context and the server itself. The token comes next,
 * then the UI file that carries both, then the claim flow and doctor runner that the server is
 * built from. The accept loop starts last, and the returned guard takes over the loop, the server
 * and the paths.
 */
#include "agent/local/app_page.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "agent/local/server.hpp"
#include "agent/local/ui_file.hpp"
#include "base/async/task.hpp"
#include "base/log.hpp"
#include "base/log_targets.hpp"
#include "platform/process.hpp"
#include "platform/random.hpp"
#include "platform/tcp_listener.hpp"

namespace veskaloom::local {

namespace {

constexpr Ipv4Address k_loopback(127, 0, 0, 1);
constexpr u32 k_last_port = std::numeric_limits<u16>::max();

// The first of the configured port and the nine after it that binds, else any free port.
Result<platform::UniqueFd> bind_app_port(u16 port) {
    std::optional<Error> last_error;
    // Stops at the last valid port: 8080 tries 8080 to 8089, while 65530 tries only the six ports
    // up to 65535.
    const u32 last = std::min(port + k_app_ports_tried - 1, k_last_port);
    // The counter is wider than a port on purpose. A u16 would wrap from 65535 to 0 and the loop
    // would not end when `last` is 65535.
    for (u32 candidate = port; candidate <= last; ++candidate) {
        Result<platform::UniqueFd> bound = platform::listen_tcp({k_loopback, static_cast<u16>(candidate)});
        if (bound) return bound;
        // Any failure moves on to the next port; only the latest error is kept, for the log line.
        last_error = bound.release_error();
    }
    VK_INFO(log::k_local_target, fmt::format("local app: ports {}-{} are taken ({}); using any free port",
                                             port, last, last_error ? last_error->to_string() : ""));
    // Port 0 lets the system choose a free port, so the caller must ask the socket which one it
    // got.
    return platform::listen_tcp({k_loopback, 0}).context("cannot listen on 127.0.0.1");
}

// `port` is the port really bound, which can differ from the one in settings.local_ui.
LocalServerContext context_for(const AppPageSettings& settings, u16 port) {
    LocalServerContext context;
    context.device_name = default_device_name();
    context.fingerprint = identity::format_fingerprint(identity::key_fingerprint(settings.public_key));
    context.config_file_text = settings.paths.config_file.string();
    context.config_file = settings.paths.config_file;
    context.ports_file = settings.paths.state_dir / "ports.toml";
    context.dashboard_url = settings.local_ui.dashboard_url;
    // Decided once, at start. Left empty, it makes the status route skip reading the boost status.
    if (boost_service_present(settings.paths)) context.boost_paths = settings.paths;
    context.port = port;
    return context;
}

}  // namespace

Result<LocalServerGuard> start_app_page(const async::Executor& executor, AppPageSettings settings) {
    platform::UniqueFd listener = VK_TRY(bind_app_port(settings.local_ui.port));
    const u16 port = VK_TRY(platform::local_endpoint(listener.get())).port;
    std::string token = secret_or_stop(load_or_create_ui_token(settings.paths, platform::system_random()));
    // The token is copied here because the server takes the original by move further down.
    const UiFile serving{k_ui_file_format, token, port, platform::current_process_id()};
    VK_TRY(write_local_ui_file(settings.paths, serving));

    LocalServerContext context = context_for(settings, port);
    // From here on `settings` is taken apart by moves. The events are passed without a move
    // because the server takes them next, and the paths stay whole until the guard takes them at
    // the end.
    std::shared_ptr<claim::ClaimFlow> claim_flow =
        claim::new_claim_flow(settings.paths, std::move(settings.api_url), settings.public_key,
                              settings.events, std::move(settings.claimed));
    // Captures its own copy of the paths, since the runner lives on in the server after `settings`
    // is gone.
    DoctorRunner doctor = [paths = settings.paths] { return doctor::run_doctor_checks(paths, false); };
    std::shared_ptr<LocalServer> server =
        new_local_server(port, std::move(token), std::move(settings.agent), std::move(context),
                         std::move(settings.events), std::move(claim_flow), std::move(doctor));
    async::AbortOnDrop accept_loop(
        async::spawn(executor, run_local_server(std::move(listener), server)).abort_handle());
    VK_INFO(log::k_runtime_target,
            fmt::format("app page on http://127.0.0.1:{}/ (open it with `veskaloom open`)", port));
    return LocalServerGuard(std::move(settings.paths), std::move(accept_loop), std::move(server));
}

}  // namespace veskaloom::local
