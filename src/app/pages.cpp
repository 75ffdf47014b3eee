/*
 * Holds the texts and small rules behind the window's pages. Notices are built as title and text,
 * and format_notice_html escapes both into one self-contained HTML page. For the live page,
 * page_base_of gives the prefix that allow_navigation compares addresses with, and the theme
 * script posts messages that theme_of_message reads back.
 */
#include "app/pages.hpp"

namespace veskaloom::app {

namespace {

// The page's own colours are fixed; the title takes the first "{}", the text the second.
constexpr std::string_view k_notice_head =
    "<!doctype html><html lang=en><meta charset=utf-8><title>Veskaloom</title><style>body{margin:0;"
    "min-height:100vh;display:grid;place-content:center;gap:12px;padding:32px;box-sizing:border-box;"
    "background:#0f0e15;color:#f4f2fb;font:14px/1.5 'Segoe UI',sans-serif;text-align:center}h1{margin:0;"
    "font-size:22px;font-weight:600}p{margin:0;max-width:60ch;color:#bdb8d4;white-space:pre-wrap;"
    "overflow-wrap:anywhere}</style><main role=status><h1>";
constexpr std::string_view k_notice_middle = "</h1><p>";
constexpr std::string_view k_notice_tail = "</p></main></html>";

std::string with_details(std::string_view advice, std::string_view details, std::string_view log_path) {
    std::string text(advice);
    // The line breaks survive in the page because its paragraph style is pre-wrap.
    text += "\n\nDetails: ";
    text += details;
    text += "\nLog: ";
    text += log_path;
    return text;
}

bool starts_with(std::string_view text, std::string_view prefix) {
    // substr shortens to what is there, so a text shorter than the prefix compares unequal instead
    // of reading past its end.
    return text.substr(0, prefix.size()) == prefix;
}

}  // namespace

Notice starting_notice() { return {"Starting…", "This takes a moment."}; }

Notice service_stopped_notice() {
    return {"Your games are offline",
            "Players can’t join. To bring your games online, right-click the Veskaloom icon in the "
            "system tray."};
}

Notice cannot_run_notice(std::string_view details, std::string_view log_path) {
    return {"Veskaloom can’t run",
            with_details("Quit it from its icon in the system tray, then open it again.", details, log_path)};
}

Notice not_answering_notice(std::string_view details, std::string_view log_path) {
    return {"Veskaloom doesn’t answer",
            with_details("Take your games offline and bring them online again: right-click the Veskaloom "
                         "icon in the system tray.",
                         details, log_path)};
}

std::string window_failed_message(std::string_view details) {
    return "Veskaloom can't open its window. It needs WebKitGTK 4.1 (the package libwebkit2gtk-4.1-0); "
           "install it with your package manager, then try again.\n\nDetails: " +
           std::string(details);
}

std::string log_failed_message(std::string_view details) {
    return "Veskaloom can't write its log: " + std::string(details);
}

// Works character by character, so the ampersands it adds are not escaped again. Quotes pass
// unchanged: the result fits text between tags, not an attribute value.
std::string escape_html(std::string_view text) {
    std::string escaped;
    escaped.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&': escaped += "&amp;"; break;
            case '<': escaped += "&lt;"; break;
            case '>': escaped += "&gt;"; break;
            default: escaped += c;
        }
    }
    return escaped;
}

std::string format_notice_html(const Notice& notice) {
    std::string html(k_notice_head);
    html += escape_html(notice.title);
    html += k_notice_middle;
    html += escape_html(notice.text);
    html += k_notice_tail;
    return html;
}

// "page#part" gives "page"; without a '#', find returns npos and substr keeps the whole link.
std::string page_base_of(std::string_view link) { return std::string(link.substr(0, link.find('#'))); }

bool opens_in_browser(std::string_view address) {
    return starts_with(address, "http://") || starts_with(address, "https://");
}

Navigation allow_navigation(std::string_view address, std::string_view page_base) {
    if (address == "about:blank" || starts_with(address, "data:text/html")) return Navigation::allow;
    // Has to come before the browser test, which would send an http page of the app itself to the
    // browser. The check for an empty base matters because every address starts with an empty
    // prefix and would be allowed.
    if (!page_base.empty() && starts_with(address, page_base)) return Navigation::allow;
    return opens_in_browser(address) ? Navigation::to_browser : Navigation::refuse;
}

// Reports once the document has loaded, then when data-theme or the system's colour scheme
// changes, and only if the result differs from the last one. The first report goes out regardless,
// as reported starts undefined. A missing data-theme counts as dark, since only "light" and
// "system" are treated specially.
std::string_view theme_script() {
    return R"js(document.addEventListener("DOMContentLoaded", () => {
  const root = document.documentElement;
  const query = window.matchMedia("(prefers-color-scheme: dark)");
  let reported;
  const report = () => {
    const theme = root.getAttribute("data-theme");
    const dark = theme === "system" ? query.matches : theme !== "light";
    if (dark !== reported) window.ipc.postMessage(dark ? "dark" : "light");
    reported = dark;
  };
  new MutationObserver(report).observe(root, {attributes: true, attributeFilter: ["data-theme"]});
  query.addEventListener("change", report);
  report();
});)js";
}

// The words must match those the script posts; any other message gives no value, which differs
// from a reported light theme.
std::optional<bool> theme_of_message(std::string_view message) {
    if (message == "dark") return true;
    if (message == "light") return false;
    return std::nullopt;
}

}  // namespace veskaloom::app
