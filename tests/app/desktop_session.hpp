#pragma once
// A desktop session of its own for one test: an X server (Xvfb) on a free display, a session
// bus (dbus-daemon), a tray host that serves org.kde.StatusNotifierWatcher on that bus as a
// panel does, and per-user folders in a temporary folder. The environment of this process is
// pointed at them, so that programs it starts run in the session.

#include <gio/gio.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "testkit/spawned_program.hpp"
#include "testkit/temp_dir.hpp"

namespace veskaloom::test {

// One row of a tray menu as the tray host reads it over D-Bus (com.canonical.dbusmenu).
struct TrayRow {
    int id = 0;
    std::string label;  // empty for a separator
    bool enabled = true;
    bool separator = false;
};

class DesktopSession {
public:
    // Without `tray_host` nothing in the session can show a tray icon.
    explicit DesktopSession(bool tray_host = true);
    ~DesktopSession();
    DesktopSession(const DesktopSession&) = delete;
    DesktopSession& operator=(const DesktopSession&) = delete;

    bool ready() const { return ready_; }
    const std::filesystem::path& dir() const { return dir_.path(); }
    std::filesystem::path runtime_dir() const { return dir() / "run" / "veskaloom"; }
    std::filesystem::path state_dir() const { return dir() / "state" / "veskaloom"; }
    std::filesystem::path log_file() const { return state_dir() / "logs" / "veskaloom.log"; }
    std::string log() const;
    // Waits until the desktop program's log holds `text`.
    bool wait_for_log(std::string_view text,
                      std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

    // The menu of the tray icon registered last, once one is; empty when none came in `limit`.
    std::vector<TrayRow> tray_menu(std::chrono::milliseconds limit = std::chrono::seconds(10));
    // Chooses the menu item with `label`, as a click in the tray's menu does.
    bool choose(const std::string& label);
    // Whether a window with the title "Veskaloom" is shown on the screen.
    bool window_shown() const;
    // A click of the left button in the middle of that window, as a person's hand makes it.
    bool click_window_centre() const;
    // Asks that window to close, as its title bar's close button does (WM_DELETE_WINDOW).
    bool close_window() const;
    // Saves what the screen shows as a PNG file in the build's folder of screenshots.
    void screenshot(const std::string& name) const;

    // Runs the desktop program with `arguments` in this session; its output goes to a log.
    SpawnedProgram start_app(std::vector<std::string> arguments = {}) const;
    // The same in a mount namespace of its own (root only) where each stand-in program is bound
    // over the system program it replaces, such as /usr/bin/xdg-open.
    using StandIn = std::pair<std::filesystem::path, std::filesystem::path>;
    SpawnedProgram start_app_with(const std::vector<StandIn>& stand_ins,
                                  std::vector<std::string> arguments = {}) const;

private:
    void serve_tray_host();

    TempDir dir_;
    std::optional<SpawnedProgram> x_server_;
    std::optional<SpawnedProgram> bus_;
    GDBusConnection* connection_ = nullptr;
    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    std::thread host_thread_;
    mutable std::mutex lock_;
    std::string item_service_;
    std::string item_path_;
    bool ready_ = false;
    mutable int started_ = 0;

    friend void handle_watcher_call(GDBusConnection*, const char*, const char*, const char*, const char*,
                                    GVariant*, GDBusMethodInvocation*, gpointer);
};

}  // namespace veskaloom::test
