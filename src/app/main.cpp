// veskaloom-app: the desktop program, a tray icon and a window on the browser app of the agent.
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string_view>
#include <thread>

#include "agent/config/config.hpp"
#include "agent/logging/logging.hpp"
#include "app/app.hpp"
#include "app/pages.hpp"
#include "base/log.hpp"
#include "base/log_targets.hpp"
#include "platform/paths.hpp"
#include "platform/process_start.hpp"
#include "platform/show_request.hpp"
#include "platform/thread_name.hpp"

namespace {

using namespace veskaloom;

constexpr std::string_view k_show_socket = "app-show.sock";

void show_request_thread(platform::UniqueFd requests, app::EventProxy proxy) {
    try {
        platform::name_this_thread("veskaloom-show");
        while (platform::wait_show_request(requests)) (void)proxy.send(app::Show{});
    } catch (...) {
        VK_ERROR(log::k_app_target, "the show request thread failed");
    }
}

gboolean first_wake_up(gpointer data) {
    app::start_app(*static_cast<app::App*>(data));
    return G_SOURCE_REMOVE;
}

gboolean later_wake_up(gpointer data) {
    auto& state = *static_cast<app::App*>(data);
    if (!state.quitting) app::refresh_agent_state(state);
    return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
    platform::prepare_process();
    bool tray_only = false;
    for (int i = 1; i < argc; ++i) tray_only = tray_only || std::string_view(argv[i]) == "--tray";

    // One program per user session: a later start shows this one's window (unless it was
    // started for the tray alone) and ends at once.
    platform::InstanceClaim claim =
        platform::claim_single_instance(platform::user_paths().runtime_dir / k_show_socket, !tray_only);
    if (!claim.first) return 0;

    if (!gtk_init_check(&argc, &argv)) {
        std::cerr << "veskaloom-app: cannot open the display; start it in a graphical session\n";
        return 1;
    }
    const platform::AgentPaths paths = platform::user_paths();
    if (Result<void> log = logging::open_service_log(paths, config::load_log_level(paths.config_file)); !log)
        app::show_message_box(app::log_failed_message(log.error().to_string()));

    std::optional<app::App> state;
    app::EventProxy proxy([&state](app::UserEvent event) {
        if (!state->quitting) app::handle_user_event(*state, std::move(event));
    });
    state.emplace(proxy, tray_only);
    if (claim.show_requests)
        std::thread(show_request_thread, std::move(*claim.show_requests), proxy).detach();

    g_idle_add(first_wake_up, &*state);
    g_timeout_add_seconds(1, later_wake_up, &*state);
    gtk_main();
    proxy.close();
    // Detached threads (show requests, link workers, an agent that did not stop in time) may
    // still run: end the process without running static destructors under them.
    std::fflush(nullptr);
    std::_Exit(0);
}
