#pragma once
// What the window shows besides the app page: the notice pages with their texts, the script
// that reports a page's theme, and which addresses the web view may load.

#include <optional>
#include <string>
#include <string_view>

namespace veskaloom::app {

// A notice page: a title and a text below it (line breaks kept).
struct Notice {
    std::string title;
    std::string text;
    bool operator==(const Notice&) const = default;
};

Notice starting_notice();
Notice service_stopped_notice();
// Why the agent cannot run, and the log to look in.
Notice cannot_run_notice(std::string_view details, std::string_view log_path);
// The service's agent gave no link in time.
Notice not_answering_notice(std::string_view details, std::string_view log_path);

// The message box when the window or its web view cannot be made.
std::string window_failed_message(std::string_view details);
// The message box when the log cannot be opened.
std::string log_failed_message(std::string_view details);

// "&" to "&amp;", then "<" and ">"; quotes stay, since the texts only go into element content.
std::string escape_html(std::string_view text);
// The one notice template with the escaped title and text.
std::string format_notice_html(const Notice& notice);

// The app link up to, not including, its first "#" (the whole link when it has none).
std::string page_base_of(std::string_view link);

// What the web view does with an address it is about to load.
enum class Navigation {
    allow,       // the empty start, a page the program loaded as text, or the app's own pages
    to_browser,  // an http:// or https:// address outside the app: the user's browser opens it
    refuse,      // anything else goes nowhere
};
// `page_base` is empty until the app page has been shown.
Navigation allow_navigation(std::string_view address, std::string_view page_base);
// Whether an address of a new-window request goes to the user's browser.
bool opens_in_browser(std::string_view address);

// Run in every page as its document is created: posts "dark" or "light" to the program through
// window.ipc.postMessage once the page has loaded, and again whenever its theme changes.
std::string_view theme_script();
// The theme that a page's message reports: true for "dark", false for "light".
std::optional<bool> theme_of_message(std::string_view message);

}  // namespace veskaloom::app
