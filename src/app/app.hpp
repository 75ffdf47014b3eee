#pragma once
// The desktop program's state and what its event loop does with each wake-up: it settles once
// which agent it shows, keeps the tray menu in step with the agent service, opens the window
// and fills it, and stops a hosted agent when the program ends.
//
// Threads: everything here runs on the event loop's thread (the process's main thread). Other
// threads (show requests, page-link workers) only send UserEvents through the proxy; the hosted
// agent runs on "veskaloom-agent" and is reached only through its AgentHost.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/host/agent_host.hpp"
#include "app/events.hpp"
#include "app/tray.hpp"
#include "app/window.hpp"
#include "platform/service.hpp"

namespace veskaloom::app {

struct App {
    explicit App(EventProxy loop_proxy, bool tray_only_start)
        : proxy(std::move(loop_proxy)), tray_only(tray_only_start) {}

    EventProxy proxy;
    std::optional<host::AgentHost> host;
    // Why no agent can be shown; once set it stays, and every new window shows it.
    std::optional<std::string> agent_error;
    std::unique_ptr<AppWindow> window;
    std::unique_ptr<Tray> tray;
    platform::ServiceState last_state = platform::ServiceState::NotInstalled;
    bool tray_only = false;
    // Set once the program is ending; the loop then stops.
    bool quitting = false;
    // The hosted agent's thread did not stop in time and runs on.
    bool agent_left_running = false;
};

// The loop's first wake-up: settles the agent, builds the tray and opens the window (unless
// started for the tray and a tray icon exists).
void start_app(App& app);
// Every later wake-up, at least once a second.
void refresh_agent_state(App& app);
void handle_user_event(App& app, UserEvent event);
// Drops the window and the tray icon and stops a hosted agent (about 2.5 s at most). True when
// the hosted agent's thread still runs afterwards.
bool quit_app(App& app);

// The app link of the agent that the program shows: the service's when the agent service is
// installed, else the one of the per-user paths.
Result<std::string> fetch_app_link();

// A box with an error icon and an OK button; returns once the user has closed it.
void show_message_box(const std::string& text);

}  // namespace veskaloom::app
