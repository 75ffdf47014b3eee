#pragma once
// The desktop window: a GTK window with a WebKit web view that shows the browser app of the
// running agent, or a notice page. Made, used and dropped on the event loop's thread only.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "app/events.hpp"
#include "app/pages.hpp"
#include "base/result.hpp"

namespace veskaloom::app {

class AppWindow {
public:
    // Shows the window (960 × 640, at least 480 × 400, on the page colour) on the "Starting…"
    // page. The web view keeps its data in "webview" inside `base_dir`; its pages reach the
    // program through `proxy`; `on_close` runs when the user closes the window (which then
    // stays until the AppWindow is dropped).
    static Result<std::unique_ptr<AppWindow>> create(const std::filesystem::path& base_dir, EventProxy proxy,
                                                     std::function<void()> on_close);
    ~AppWindow();
    AppWindow(const AppWindow&) = delete;
    AppWindow& operator=(const AppWindow&) = delete;

    // Restores a minimised window and brings it to the front with the focus.
    void focus();
    // Loads the app link; from then on addresses below it stay in the web view.
    void navigate_to_app_page(const std::string& link);
    void show_notice_page(const Notice& notice);
    // Whether an app page has been loaded (its base is known).
    bool has_page_base() const;
    // The window frame follows the page's theme.
    static void set_dark(bool dark);

    struct Shared;

private:
    AppWindow() = default;
    void* window_ = nullptr;
    void* view_ = nullptr;
    std::shared_ptr<Shared> shared_;
};

}  // namespace veskaloom::app
