/*
 * Runs the desktop program from its event loop: start_app settles the agent, then the tray, then
 * the window, and later events and refreshes work on the same App. Patient link fetches run on
 * detached threads and come back as PageLink events, so their retries do not hold up the loop. The
 * stored service state and agent error decide what a new window shows, and refresh_agent_state
 * updates them while the program runs.
 */
#include "app/app.hpp"

#include <gtk/gtk.h>

#include <chrono>
#include <thread>

#include "agent/cli/status_client.hpp"
#include "agent/logging/logging.hpp"
#include "app/agent_choice.hpp"
#include "app/pages.hpp"
#include "base/log.hpp"
#include "base/log_targets.hpp"
#include "base/overloaded.hpp"
#include "platform/paths.hpp"
#include "platform/thread_name.hpp"

namespace veskaloom::app {

namespace fs = std::filesystem;
using platform::ServiceState;

namespace {

ServiceState query_agent_service_state() { return platform::query_service_state(platform::k_agent_service); }

// The mode is read from the tray, so without a tray this is false and refresh_agent_state does not
// query the service.
bool service_mode(const App& app) { return app.tray && app.tray->has_switch(); }

// The per-user base folder, where the web view keeps its data whatever the mode.
fs::path webview_base_dir() {
    const fs::path state = platform::user_paths().state_dir;
    // A bare relative name has no parent path; using the folder itself avoids handing out an empty
    // path.
    return state.has_parent_path() ? state.parent_path() : state;
}

std::string log_path_of(const platform::AgentPaths& paths) { return logging::log_file_path(paths).string(); }

// Takes the proxy by value because the detached thread may outlive the caller's copy. Exceptions
// must end here: one that escapes a thread's function terminates the process.
void page_link_worker(EventProxy proxy) {
    try {
        platform::name_this_thread("veskaloom-link");
        const SystemClock clock;
        Result<std::string> link = fetch_link_patiently(fetch_app_link, clock, [](u64 ms) {
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        });
        (void)proxy.send(link ? PageLink{link.release_value(), {}}
                              : PageLink{std::nullopt, link.error().to_string()});
    } catch (const std::exception& fault) {
        VK_ERROR(log::k_app_target, "the page link worker failed", {"error", fault.what()});
    } catch (...) {
        VK_ERROR(log::k_app_target, "the page link worker failed");
    }
}

void spawn_page_link_worker(const EventProxy& proxy) { std::thread(page_link_worker, proxy).detach(); }

void show_cannot_run_page(AppWindow& window, std::string_view details) {
    window.show_notice_page(cannot_run_notice(details, log_path_of(platform::user_paths())));
}

void start_agent_or_attach(App& app) {
    app.last_state = query_agent_service_state();
    // The probe is a single fetch on the loop's thread, without the retries of the page-link
    // worker.
    switch (choose_mode(app.last_state, [] { return static_cast<bool>(fetch_app_link()); })) {
        case AgentMode::service:
            VK_INFO(log::k_app_target, "showing the service (" +
                                           std::string(platform::service_state_name(app.last_state)) + ")");
            return;
        case AgentMode::attached:
            VK_INFO(log::k_app_target, "showing the agent that is already running");
            return;
        case AgentMode::hosting: break;
    }
    // Only the hosting mode gets here. A failed start does not end the program; the stored text
    // makes open_window show the can't-run page.
    Result<host::AgentHost> started = host::start_agent_host(platform::user_paths(), std::nullopt);
    if (started) {
        app.host.emplace(started.release_value());
    } else {
        app.agent_error = started.error().to_string();
    }
}

// The window, tray and hosted agent go first. Setting quitting then makes the wake-up and event
// handlers in main ignore whatever still arrives before gtk_main returns.
void end_loop(App& app) {
    app.agent_left_running = quit_app(app);
    app.quitting = true;
    gtk_main_quit();
}

void open_window(App& app) {
    if (app.window) {
        app.window->focus();
        return;
    }
    // Closing the window keeps the program in the tray; without a tray it ends the program.
    Result<std::unique_ptr<AppWindow>> made = AppWindow::create(webview_base_dir(), app.proxy, [&app] {
        app.window.reset();
        if (!app.tray) end_loop(app);
    });
    if (!made) {
        VK_ERROR(log::k_app_target, "cannot open the window: " + made.error().to_string());
        show_message_box(window_failed_message(made.error().to_string()));
        return;
    }
    // Refers to the window object, not to the pointer, so it stays valid when ownership moves to
    // app.window below. A worker started here cannot find app.window empty for that reason: its
    // answer is delivered by the loop, after this function has returned.
    AppWindow& window = **made;
    switch (first_content(app.agent_error.has_value(), app.last_state)) {
        case FirstContent::cannot_run: show_cannot_run_page(window, *app.agent_error); break;
        case FirstContent::service_stopped: window.show_notice_page(service_stopped_notice()); break;
        case FirstContent::fetch_link: spawn_page_link_worker(app.proxy); break;
    }
    app.window = made.release_value();
}

void show_page_result(App& app, PageLink result) {
    // The user may have closed the window while the worker was fetching; the answer is then
    // dropped.
    if (!app.window) return;
    if (result.link) {
        app.window->navigate_to_app_page(*result.link);
        return;
    }
    switch (fetch_failure(app.agent_error.has_value(), service_mode(app))) {
        case FetchFailure::keep_page: break;
        case FetchFailure::not_answering:
            app.window->show_notice_page(
                not_answering_notice(result.error, log_path_of(platform::system_paths())));
            break;
        case FetchFailure::cannot_run: show_cannot_run_page(*app.window, result.error); break;
    }
}

void toggle_service() {
    // Asks for the state anew instead of using last_state, which can be a refresh behind. Only
    // Stopped leads to a start; every other state leads to a stop.
    const bool start = query_agent_service_state() == ServiceState::Stopped;
    Result<void> done = start ? platform::start_service(platform::k_agent_service)
                              : platform::stop_service(platform::k_agent_service);
    if (done) return;
    const std::string text = done.error().to_string();
    VK_ERROR(log::k_app_target, text);
    show_message_box(text + ".");
}

}  // namespace

Result<std::string> fetch_app_link() {
    // Decided on each call, and without touching App, since the page-link workers call this from
    // their own threads.
    const bool service = query_agent_service_state() != ServiceState::NotInstalled;
    return cli::ask_app_link(service ? platform::system_paths() : platform::user_paths());
}

void start_app(App& app) {
    start_agent_or_attach(app);
    Result<std::unique_ptr<Tray>> tray = Tray::create(app.last_state, app.proxy);
    if (tray) {
        app.tray = tray.release_value();
    } else {
        VK_ERROR(log::k_app_target, "no tray icon: " + tray.error().to_string());
    }
    // A start for the tray alone still opens the window when no icon could be made, as the user
    // would otherwise have nothing to click.
    if (!(app.tray_only && app.tray)) open_window(app);
}

void refresh_agent_state(App& app) {
    if (service_mode(app)) {
        const ServiceState state = query_agent_service_state();
        // Acts on changes only; otherwise a running service would get a new link worker at every
        // refresh until the window had its page.
        if (state != app.last_state) {
            app.tray->show_service_state(state);
            if (state == ServiceState::Running && app.window && !app.window->has_page_base())
                spawn_page_link_worker(app.proxy);
            app.last_state = state;
        }
    }
    if (!app.host) return;
    std::optional<std::string> ended = host::poll_agent_host(*app.host);
    if (!ended) return;
    // Dropping the host stops further polling. The text is moved into agent_error last because the
    // page above it still reads it; from then on, failed link fetches leave that page standing.
    app.host.reset();
    if (app.window) show_cannot_run_page(*app.window, *ended);
    app.agent_error = std::move(ended);
}

void handle_user_event(App& app, UserEvent event) {
    std::visit(Overloaded{
                   [&](PageLink& result) { show_page_result(app, std::move(result)); },
                   [&](Show&) { open_window(app); },
                   [&](Quit&) { end_loop(app); },
                   [&](Switch&) { toggle_service(); },
                   [&](Theme& theme) {
                       if (app.window) AppWindow::set_dark(theme.dark);
                   },
               },
               event);
}

bool quit_app(App& app) {
    app.window.reset();
    app.tray.reset();
    if (!app.host) return false;
    // Moved out and reset first, so App holds no host while the agent stops, and a repeated call
    // returns false.
    host::AgentHost running = std::move(*app.host);
    app.host.reset();
    return host::stop_agent_host(std::move(running));
}

void show_message_box(const std::string& text) {
    // The text goes in as an argument of "%s", so a percent sign in an error message is not read
    // as a format. gtk_dialog_run runs a nested loop: timers and queued events can change App
    // while the box is open.
    GtkWidget* box = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_OK,
                                            "%s", text.c_str());
    gtk_window_set_title(GTK_WINDOW(box), "Veskaloom");
    gtk_dialog_run(GTK_DIALOG(box));
    gtk_widget_destroy(box);
}

}  // namespace veskaloom::app
