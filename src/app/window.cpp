/*
 * Makes the GTK window with its WebKit view and decides what pages in it may do. Signal handlers
 * do the work after creation: decide_policy sorts each navigation into the view, the user's
 * browser or nowhere, page_message turns a page's theme report into a Theme event, and
 * close_requested calls the owner back. They reach the proxy, the callback and the app page's base
 * through Shared, which lives as long as the window object or a handler holds it.
 * navigate_to_app_page sets that base, and later navigation decisions depend on it.
 */
#include "app/window.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <mutex>

#include "base/log.hpp"
#include "base/log_targets.hpp"
#include "platform/browser.hpp"

namespace veskaloom::app {

namespace fs = std::filesystem;

// What the web view's handlers share with the window: the app page's base behind a lock (the
// navigation handler reads it), the proxy for page messages, and the close callback.
struct AppWindow::Shared {
    Shared(EventProxy page_proxy, std::function<void()> close)
        : proxy(std::move(page_proxy)), on_close(std::move(close)) {}

    // Guards page_base only; mutable so that the const base() can take it.
    mutable std::mutex lock;
    std::string page_base;
    EventProxy proxy;
    std::function<void()> on_close;

    // Returns a copy, so the caller can examine the base after the lock is released.
    std::string base() const {
        std::lock_guard guard(lock);
        return page_base;
    }
};

namespace {

constexpr int k_width = 960;
constexpr int k_height = 640;
constexpr int k_min_width = 480;
constexpr int k_min_height = 400;
// The same colour as in k_window_css, as fractions: 15, 14 and 21 are 0f, 0e and 15 in
// hexadecimal. Change both together, or the view and the window behind it differ.
constexpr GdkRGBA k_page_colour = {15 / 255.0, 14 / 255.0, 21 / 255.0, 1.0};
constexpr const char* k_window_css = "window { background-color: #0f0e15; }";
constexpr const char* k_icon_name = "veskaloom";
// Pages post to window.ipc.postMessage; WebKit's own channel is window.webkit.messageHandlers.
constexpr const char* k_ipc_bridge =
    "window.ipc = {postMessage: (message) => "
    "window.webkit.messageHandlers.ipc.postMessage(String(message))};";

// `data` must be the heap-allocated shared_ptr that connect() makes, hence the two dereferences.
AppWindow::Shared& shared_of(gpointer data) {
    return **static_cast<std::shared_ptr<AppWindow::Shared>*>(data);
}

std::string uri_of(WebKitNavigationAction* action) {
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    return uri ? uri : "";
}

// Addresses that opens_in_browser turns down are dropped silently, and a browser that fails to
// open is not reported.
void hand_to_browser(const std::string& address) {
    if (opens_in_browser(address)) (void)platform::open_in_browser(address);
}

gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                       gpointer data) {
    // Must come before the cast below: a response decision is not a navigation decision. FALSE
    // leaves it to WebKit's default handling, while TRUE further down says the decision has been
    // made here.
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const std::string address = uri_of(action);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        hand_to_browser(address);
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    switch (allow_navigation(address, shared_of(data).base())) {
        case Navigation::allow: webkit_policy_decision_use(decision); break;
        case Navigation::to_browser:
            hand_to_browser(address);
            // Ignoring the navigation keeps the current page in the view while the browser opens
            // the address.
            webkit_policy_decision_ignore(decision);
            break;
        case Navigation::refuse: webkit_policy_decision_ignore(decision); break;
    }
    return TRUE;
}

// A page asks for a new window (window.open, a link with a target): the browser gets the
// address, and no window is made.
GtkWidget* new_window_requested(WebKitWebView*, WebKitNavigationAction* action, gpointer) {
    hand_to_browser(uri_of(action));
    return nullptr;
}

void page_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    // The bridge posts strings only, but a page can also post other values straight to WebKit's
    // channel; those are skipped.
    if (!jsc_value_is_string(value)) return;
    char* text = jsc_value_to_string(value);
    const std::optional<bool> dark = theme_of_message(text);
    // Freed only after theme_of_message has read it; the result is a plain optional bool that
    // keeps no pointer into the text.
    g_free(text);
    if (dark) (void)shared_of(data).proxy.send(Theme{*dark});
}

void load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
    if (event != WEBKIT_LOAD_FINISHED) return;
    const char* uri = webkit_web_view_get_uri(view);
    // Logs the address only up to its first "#", so what follows it stays out of the log.
    VK_INFO(log::k_window_target, "page loaded", {"address", page_base_of(uri ? uri : "")});
}

// TRUE stops GTK's default handler, which would destroy the window while window_ still points to
// it and the destructor has yet to destroy it.
gboolean close_requested(GtkWidget*, GdkEvent*, gpointer data) {
    shared_of(data).on_close();
    return TRUE;  // the owner drops the window
}

void release_shared(gpointer data, GClosure*) {
    delete static_cast<std::shared_ptr<AppWindow::Shared>*>(data);
}

// Connects `handler` with its own reference to the shared state, released with the handler.
template <typename Handler>
void connect(gpointer instance, const char* signal, Handler handler,
             const std::shared_ptr<AppWindow::Shared>& shared) {
    // Each connection gets its own heap copy of the shared_ptr, so Shared stays valid for a
    // handler until GLib drops its closure and calls release_shared.
    g_signal_connect_data(instance, signal, G_CALLBACK(handler),
                          new std::shared_ptr<AppWindow::Shared>(shared), release_shared, GConnectFlags(0));
}

WebKitUserContentManager* content_manager(const std::shared_ptr<AppWindow::Shared>& shared) {
    WebKitUserContentManager* manager = webkit_user_content_manager_new();
    // The order matters: the bridge defines window.ipc, which the theme script posts through. Both
    // go into the top frame only, so embedded frames get neither.
    for (const std::string& source : {std::string(k_ipc_bridge), std::string(theme_script())}) {
        WebKitUserScript* script =
            webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(manager, script);
        webkit_user_script_unref(script);
    }
    // Connected before the channel is registered, so no message can arrive without a handler. The
    // caller owns the returned manager.
    connect(manager, "script-message-received::ipc", page_message, shared);
    webkit_user_content_manager_register_script_message_handler(manager, "ipc");
    return manager;
}

WebKitWebContext* web_context(const fs::path& base_dir) {
    const std::string data_dir = (base_dir / "webview").string();
    const std::string cache_dir = (base_dir / "webview" / "cache").string();
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
        "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr);
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
    // The context holds its own reference to the data manager; the caller must release the
    // context.
    g_object_unref(data);
    return context;
}

void style_window(GtkWidget* window) {
    GtkCssProvider* css = gtk_css_provider_new();
    gtk_css_provider_load_from_data(css, k_window_css, -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);
}

}  // namespace

Result<std::unique_ptr<AppWindow>> AppWindow::create(const fs::path& base_dir, EventProxy proxy,
                                                     std::function<void()> on_close) {
    auto shared = std::make_shared<Shared>(std::move(proxy), std::move(on_close));
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    if (!window) return Error("cannot make the window");
    gtk_window_set_title(GTK_WINDOW(window), "Veskaloom");
    gtk_window_set_default_size(GTK_WINDOW(window), k_width, k_height);
    GdkGeometry minimum{};
    minimum.min_width = k_min_width;
    minimum.min_height = k_min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &minimum, GDK_HINT_MIN_SIZE);
    gtk_window_set_icon_name(GTK_WINDOW(window), k_icon_name);
    style_window(window);

    WebKitWebContext* context = web_context(base_dir);
    WebKitUserContentManager* manager = content_manager(shared);
    GtkWidget* view = GTK_WIDGET(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", manager, nullptr));
    // The view keeps its own references to both, so the ones made here are given back whether or
    // not the view was made.
    g_object_unref(manager);
    g_object_unref(context);
    // No AppWindow owns the window yet, so this path has to destroy it itself.
    if (!view) {
        gtk_widget_destroy(window);
        return Error("cannot make the web view");
    }
    webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(view), &k_page_colour);
    connect(view, "decide-policy", decide_policy, shared);
    g_signal_connect(view, "create", G_CALLBACK(new_window_requested), nullptr);
    g_signal_connect(view, "load-changed", G_CALLBACK(load_changed), nullptr);
    connect(window, "delete-event", close_requested, shared);
    gtk_container_add(GTK_CONTAINER(window), view);

    std::unique_ptr<AppWindow> made(new AppWindow());
    made->window_ = window;
    made->view_ = view;
    made->shared_ = std::move(shared);
    // Comes after the handlers are connected, so this first load already passes through
    // decide_policy, with an empty page base.
    made->show_notice_page(starting_notice());
    set_dark(true);
    gtk_widget_show_all(window);
    return made;
}

// Destroying the toplevel takes the web view inside it along, so view_ needs no release of its
// own.
AppWindow::~AppWindow() { gtk_widget_destroy(GTK_WIDGET(window_)); }

void AppWindow::focus() {
    gtk_window_deiconify(GTK_WINDOW(window_));
    gtk_window_present(GTK_WINDOW(window_));
}

void AppWindow::navigate_to_app_page(const std::string& link) {
    {
        // The base is set before the load starts, so decide_policy judges this very load by it.
        // The lock ends with the block because base() takes the same mutex, which is not
        // recursive.
        std::lock_guard guard(shared_->lock);
        shared_->page_base = page_base_of(link);
    }
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view_), link.c_str());
}

void AppWindow::show_notice_page(const Notice& notice) {
    VK_INFO(log::k_window_target, "showing a notice", {"title", notice.title}, {"text", notice.text});
    // With no base address the page loads as about:blank. The app page's base is left as it was.
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view_), format_notice_html(notice).c_str(), nullptr);
}

// Turns true as soon as navigate_to_app_page stores a base, before the load finishes, and stays
// true when a notice is shown later.
bool AppWindow::has_page_base() const { return !shared_->base().empty(); }

// The setting belongs to the whole process, not to one window, which is why this is static.
void AppWindow::set_dark(bool dark) {
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", dark ? TRUE : FALSE,
                 nullptr);
}

}  // namespace veskaloom::app
