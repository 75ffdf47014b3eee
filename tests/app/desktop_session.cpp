/*
 * Runs a private X server and session bus as child processes, points this process's environment at
 * them, and serves a small StatusNotifierWatcher from a thread with its own GLib main loop. The
 * constructor brings these up in order and leaves ready() false when a step fails. Programs
 * started afterwards register a tray item; the watcher's handler stores its bus name and path
 * under lock_, and tray_menu() and choose() read them on the test's thread to call the program's
 * menu over D-Bus. The window methods each open an X connection of their own and find the window
 * by its title.
 */
#include "desktop_session.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <sys/stat.h>

#include <cstdlib>
#include <future>
#include <regex>

#include "testkit/eventually.hpp"

namespace veskaloom::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Both methods take one string, so handle_watcher_call can unpack "(&s)" before it looks at the
// method name: GDBus turns away calls whose argument types differ from this description.
constexpr const char* k_watcher_xml = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
  </interface>
</node>)";

// Accepts only a whole line of digits that has its newline, so a number still being written is not
// taken too early. A log of "9" gives an empty string, "warning\n99\n" gives "99".
std::string display_number(const std::string& log) {
    std::smatch found;
    static const std::regex line("(^|\n)([0-9]+)\n");
    return std::regex_search(log, found, line) ? found[2].str() : std::string();
}

// A registered host is always reported, so a program that asks first goes on to show its icon. The
// last line answers for the remaining property, the list of items, with an empty string array.
GVariant* watcher_property(GDBusConnection*, const char*, const char*, const char*, const char* name,
                           GError**, gpointer) {
    const std::string property(name);
    if (property == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
    if (property == "ProtocolVersion") return g_variant_new_int32(0);
    return g_variant_new_strv(nullptr, 0);
}

// Blocks for at most ten seconds and returns a reply the caller must unref, or null on any error,
// whose details are dropped. Floating arguments are consumed by the call.
GVariant* call(GDBusConnection* bus, const std::string& service, const std::string& path,
               const char* interface, const char* method, GVariant* arguments) {
    GError* failure = nullptr;
    GVariant* reply =
        g_dbus_connection_call_sync(bus, service.c_str(), path.c_str(), interface, method, arguments, nullptr,
                                    G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &failure);
    if (failure) g_error_free(failure);
    return reply;
}

// Appends the visible direct children of a dbusmenu node, which is a tuple of id, properties and
// children. Submenus are not entered. A property that is absent keeps its default: no label,
// enabled, visible, not a separator.
void read_rows(GVariant* layout, std::vector<TrayRow>& rows) {
    GVariantIter* children = nullptr;
    // Null skips the node's own id and properties; the iterator is allocated here and freed at the
    // end.
    g_variant_get(layout, "(ia{sv}av)", nullptr, nullptr, &children);
    GVariant* child = nullptr;
    while (g_variant_iter_next(children, "v", &child)) {
        TrayRow row;
        GVariant* properties = nullptr;
        g_variant_get(child, "(i@a{sv}av)", &row.id, &properties, nullptr);
        // The "&s" format lends a pointer into the properties, so the text is copied into the row
        // before they are released.
        const char* text = nullptr;
        if (g_variant_lookup(properties, "label", "&s", &text)) row.label = text;
        gboolean enabled = TRUE;
        if (g_variant_lookup(properties, "enabled", "b", &enabled)) row.enabled = enabled;
        if (g_variant_lookup(properties, "type", "&s", &text))
            row.separator = std::string(text) == "separator";
        gboolean visible = TRUE;
        // A failed lookup means the program did not send the property, which counts as visible;
        // only an explicit false drops the row.
        if (!g_variant_lookup(properties, "visible", "b", &visible) || visible) rows.push_back(row);
        g_variant_unref(properties);
        g_variant_unref(child);
    }
    g_variant_iter_free(children);
}

// Windows come and go while the tree is walked; a request about one that went is no failure.
int ignore_x_error(Display*, XErrorEvent*) { return 0; }

// Xlib's default error handler ends the process, so the replacement goes in before any request is
// made. It holds for the whole process, not just this connection. The null name makes Xlib read
// DISPLAY, which the constructor has set.
Display* open_display() {
    XSetErrorHandler(ignore_x_error);
    return XOpenDisplay(nullptr);
}

// A mapped window with the title `name` at or below `window`; 0 when there is none.
Window find_window(Display* display, Window window, const std::string& name) {
    XWindowAttributes attributes{};
    char* title = nullptr;
    // IsViewable also requires every ancestor to be mapped. A window without a title fails the
    // XFetchName step and the search goes on among its children.
    if (XGetWindowAttributes(display, window, &attributes) && attributes.map_state == IsViewable &&
        XFetchName(display, window, &title) && title) {
        const bool match = name == title;
        XFree(title);
        if (match) return window;
    }
    Window root = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display, window, &root, &parent, &children, &count)) return 0;
    Window found = 0;
    // Depth first, stopping at the first match. The child list is freed after the loop whether or
    // not there was one.
    for (unsigned i = 0; i < count && !found; ++i) found = find_window(display, children[i], name);
    if (children) XFree(children);
    return found;
}

}  // namespace

// Runs on the host thread, from its main loop, while the test's thread may be reading the same two
// strings; hence the lock. A later registration replaces an earlier one.
void handle_watcher_call(GDBusConnection*, const char* sender, const char*, const char*, const char* method,
                         GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto& session = *static_cast<DesktopSession*>(data);
    const char* argument = nullptr;
    g_variant_get(parameters, "(&s)", &argument);
    if (std::string(method) == "RegisterStatusNotifierItem") {
        const std::string given(argument);
        std::lock_guard guard(session.lock_);
        // An item names either its object path (on the caller's connection) or its bus name.
        session.item_service_ = given.starts_with("/") ? sender : given;
        // A caller ":1.5" that sends "/org/example/Item" is stored as ":1.5" with that path; one
        // that sends "org.example.Item" is stored under that name with the default path.
        session.item_path_ = given.starts_with("/") ? given : "/StatusNotifierItem";
    }
    // Both methods get an empty reply, host registration included, as a caller that waits for one
    // would otherwise hang until its timeout.
    g_dbus_method_invocation_return_value(invocation, nullptr);
}

// Each stage needs the one before it. An early return leaves ready_ false and the GLib pointers
// null, which the destructor allows for.
DesktopSession::DesktopSession(bool tray_host) {
    for (const char* folder : {"home", "config", "state", "run", "data"}) {
        // The XDG base directory rules ask that the runtime folder be open to its owner alone.
        fs::create_directories(dir() / folder);
        ::chmod((dir() / folder).c_str(), 0700);
    }
    // With -displayfd the server picks a free display itself and writes its number to standard
    // output, here the log, so sessions running side by side do not collide. The 24-bit depth is
    // what screenshot() relies on when it splits pixels.
    x_server_.emplace(std::vector<std::string>{"/usr/bin/Xvfb", "-displayfd", "1", "-nolisten", "tcp",
                                               "-screen", "0", "1280x800x24"},
                      dir() / "xvfb.log");
    std::string display;
    if (!eventually([&] { return !(display = display_number(read_text(dir() / "xvfb.log"))).empty(); }, 20s))
        return;
    const fs::path bus = dir() / "bus";
    // The --nofork option keeps the daemon in the process that was spawned instead of a detached
    // child.
    bus_.emplace(std::vector<std::string>{"/usr/bin/dbus-daemon", "--session", "--nofork", "--nopidfile",
                                          "--address=unix:path=" + bus.string()},
                 dir() / "dbus.log");
    if (!eventually([&] { return fs::exists(bus); }, 10s)) return;
    // The environment is changed before the host thread starts, because setenv must not run beside
    // getenv in another thread. The thread takes its own copy of this address.
    const std::string bus_address = "unix:path=" + bus.string();

    ::setenv("DISPLAY", (":" + display).c_str(), 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_address.c_str(), 1);
    ::setenv("HOME", (dir() / "home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir() / "config").c_str(), 1);
    ::setenv("XDG_STATE_HOME", (dir() / "state").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (dir() / "data").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (dir() / "run").c_str(), 1);
    ::setenv("GDK_BACKEND", "x11", 1);
    ::unsetenv("WAYLAND_DISPLAY");
    ::unsetenv("NOTIFY_SOCKET");

    // Carries the outcome of the thread's setup back to the constructor, which waits for it below.
    std::promise<bool> serving;
    host_thread_ = std::thread([this, bus_address, tray_host, &serving] {
        context_ = g_main_context_new();
        // GDBus delivers method calls to the context that is the thread's default at registration.
        // Without this push they would go to the global context, which nothing here runs.
        g_main_context_push_thread_default(context_);
        // A connection of its own: the one from g_bus_get_sync is shared by the whole process and
        // by default ends the process when the bus closes.
        connection_ = g_dbus_connection_new_for_address_sync(
            bus_address.c_str(),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        bool ok = connection_ != nullptr;
        if (ok) {
            GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(k_watcher_xml, nullptr);
            static const GDBusInterfaceVTable vtable = {handle_watcher_call, watcher_property, nullptr, {}};
            // Passing this as user data is how the handler reaches the session. The object is
            // registered before the name is requested, so a program that sees the name appear
            // finds the object behind it.
            ok = g_dbus_connection_register_object(connection_, "/StatusNotifierWatcher", node->interfaces[0],
                                                   &vtable, this, nullptr, nullptr) != 0;
            g_dbus_node_info_unref(node);
            // Without a tray host the object still exists, but nobody owns the watcher's name, so
            // programs that look it up find no tray.
            if (tray_host) {
                GVariant* owned =
                    call(connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                         "RequestName", g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u));
                ok = ok && owned;
                if (owned) g_variant_unref(owned);
            }
        }
        // Created even when setup failed, so the destructor has a loop to quit and the thread can
        // be joined.
        loop_ = g_main_loop_new(context_, FALSE);
        serving.set_value(ok);
        g_main_loop_run(loop_);
    });
    // Waiting here also makes the thread's writes to context_, connection_ and loop_ visible to
    // this thread before any method uses them.
    ready_ = serving.get_future().get();
}

DesktopSession::~DesktopSession() {
    if (loop_) {
        // The quit is queued as a source in the loop's own context. A direct g_main_loop_quit that
        // came before g_main_loop_run had begun would be lost, and the join below would never
        // return.
        g_main_context_invoke(
            context_,
            [](gpointer loop) { return g_main_loop_quit(static_cast<GMainLoop*>(loop)), G_SOURCE_REMOVE; },
            loop_);
    }
    // Joined before the objects are released, since the thread uses them until its loop ends. The
    // bus and then the X server go after this body, in reverse order of declaration.
    if (host_thread_.joinable()) host_thread_.join();
    if (connection_) g_object_unref(connection_);
    if (loop_) g_main_loop_unref(loop_);
    if (context_) g_main_context_unref(context_);
}

// Reads as empty until the program has created its log, so waiting may begin before the program
// has started.
std::string DesktopSession::log() const {
    return fs::exists(log_file()) ? read_text(log_file()) : std::string();
}

// Searches the whole file at each try, so text that was already there before the call matches too.
bool DesktopSession::wait_for_log(std::string_view text, std::chrono::milliseconds limit) const {
    return eventually([&] { return log().find(text) != std::string::npos; }, limit);
}

// Waits for a registration, asks the item for its menu's object path, then polls that object for
// rows. The limit applies to each of the two waits separately, so the whole may take longer than
// it.
std::vector<TrayRow> DesktopSession::tray_menu(std::chrono::milliseconds limit) {
    std::string service;
    std::string path;
    const bool registered = eventually(
        [&] {
            // The strings are copied out so that no D-Bus call is made with the lock held; the
            // host thread needs it to record a registration.
            std::lock_guard guard(lock_);
            service = item_service_;
            path = item_path_;
            return !service.empty();
        },
        limit);
    if (!registered) return {};
    // The reply wraps the property in a variant, which is why it is unpacked once more below.
    GVariant* menu = call(connection_, service, path, "org.freedesktop.DBus.Properties", "Get",
                          g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"));
    if (!menu) return {};
    GVariant* menu_path = nullptr;
    g_variant_get(menu, "(v)", &menu_path);
    const std::string object(g_variant_get_string(menu_path, nullptr));
    g_variant_unref(menu_path);
    g_variant_unref(menu);
    std::vector<TrayRow> rows;
    // The menu is exported as the program builds it: read until it has rows.
    eventually(
        [&] {
            // Asks for everything: parent 0 is the root, depth -1 means all levels, and an empty
            // list of names means all properties.
            GVariant* layout = call(connection_, service, object, "com.canonical.dbusmenu", "GetLayout",
                                    g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
            if (!layout) return false;
            GVariant* root = nullptr;
            g_variant_get(layout, "(u@(ia{sv}av))", nullptr, &root);
            // Starts each try afresh, so rows from an earlier one are not kept twice.
            rows.clear();
            read_rows(root, rows);
            g_variant_unref(root);
            g_variant_unref(layout);
            return !rows.empty();
        },
        limit);
    return rows;
}

// True means the click was sent, not that the program acted on it. The first row whose label
// matches exactly is taken.
bool DesktopSession::choose(const std::string& label) {
    // A busy machine may keep the program from answering for a while: try until it does.
    return eventually(
        [&] {
            std::string service;
            std::string path;
            {
                // The block ends before tray_menu(), which locks the same non-recursive mutex and
                // would deadlock if it were still held.
                std::lock_guard guard(lock_);
                service = item_service_;
                path = item_path_;
            }
            for (const TrayRow& row : tray_menu()) {
                if (row.label != label) continue;
                GVariant* menu = call(connection_, service, path, "org.freedesktop.DBus.Properties", "Get",
                                      g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"));
                if (!menu) return false;
                GVariant* menu_path = nullptr;
                g_variant_get(menu, "(v)", &menu_path);
                // No reply is awaited: a choice such as quitting ends the program before it answers.
                g_dbus_connection_call(connection_, service.c_str(), g_variant_get_string(menu_path, nullptr),
                                       "com.canonical.dbusmenu", "Event",
                                       g_variant_new("(isvu)", row.id, "clicked", g_variant_new_int32(0), 0u),
                                       nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
                // With no reply awaited, the flush makes sure the message has left this process
                // before success is reported.
                g_dbus_connection_flush_sync(connection_, nullptr, nullptr);
                g_variant_unref(menu_path);
                g_variant_unref(menu);
                return true;
            }
            return false;
        },
        30s);
}

bool DesktopSession::window_shown() const {
    Display* display = open_display();
    if (!display) return false;
    const bool found = find_window(display, DefaultRootWindow(display), "Veskaloom") != 0;
    XCloseDisplay(display);
    return found;
}

// Returns true once the request is sent; the program decides what to do with it, so a caller has
// to wait for the window to vanish.
bool DesktopSession::close_window() const {
    Display* display = open_display();
    if (!display) return false;
    const Window window = find_window(display, DefaultRootWindow(display), "Veskaloom");
    if (window) {
        XEvent request{};
        request.xclient.type = ClientMessage;
        request.xclient.window = window;
        request.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
        // Format 32 selects the long members of the message's data, filled in below.
        request.xclient.format = 32;
        request.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
        request.xclient.data.l[1] = CurrentTime;
        // With an empty event mask the server delivers the event to the client that created the
        // window.
        XSendEvent(display, window, False, NoEventMask, &request);
        XSync(display, False);
    }
    XCloseDisplay(display);
    return window != 0;
}

bool DesktopSession::click_window_centre() const {
    Display* display = open_display();
    if (!display) return false;
    const Window window = find_window(display, DefaultRootWindow(display), "Veskaloom");
    XWindowAttributes attributes{};
    int x = 0;
    int y = 0;
    Window child = 0;
    // Turns the window's middle into screen coordinates: an 800 by 600 window whose inside starts
    // at (100, 50) gives (500, 350). The order matters, as the size is valid only after the
    // attributes were read.
    const bool found = window && XGetWindowAttributes(display, window, &attributes) &&
                       XTranslateCoordinates(display, window, DefaultRootWindow(display),
                                             attributes.width / 2, attributes.height / 2, &x, &y, &child);
    if (found) {
        // The pointer comes to rest before the button goes down, then up, as a hand does it.
        XTestFakeMotionEvent(display, -1, x, y, 0);
        // Each XSync pushes the request to the server before the pause; otherwise Xlib could hold
        // the events back and send them together.
        XSync(display, False);
        std::this_thread::sleep_for(200ms);
        XTestFakeButtonEvent(display, 1, True, 0);
        XSync(display, False);
        std::this_thread::sleep_for(50ms);
        XTestFakeButtonEvent(display, 1, False, 0);
        XSync(display, False);
    }
    XCloseDisplay(display);
    return found;
}

void DesktopSession::screenshot(const std::string& name) const {
    Display* display = open_display();
    if (!display) return;
    const int width = DisplayWidth(display, DefaultScreen(display));
    const int height = DisplayHeight(display, DefaultScreen(display));
    XImage* image = XGetImage(display, DefaultRootWindow(display), 0, 0, static_cast<unsigned>(width),
                              static_cast<unsigned>(height), AllPlanes, ZPixmap);
    if (image) {
        GdkPixbuf* picture = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, width, height);
        guchar* pixels = gdk_pixbuf_get_pixels(picture);
        const int stride = gdk_pixbuf_get_rowstride(picture);
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                // Red, green and blue sit in the three low bytes, red highest: 0x336699 becomes
                // 0x33, 0x66, 0x99.
                const unsigned long pixel = XGetPixel(image, x, y);
                // Rows are stepped by the stride, since the pixbuf may pad them beyond three bytes
                // a pixel.
                guchar* out = pixels + y * stride + x * 3;
                out[0] = static_cast<guchar>((pixel >> 16) & 0xff);
                out[1] = static_cast<guchar>((pixel >> 8) & 0xff);
                out[2] = static_cast<guchar>(pixel & 0xff);
            }
        }
        const fs::path folder = fs::path(VESKALOOM_BINARY_DIR) / "desktop-screenshots";
        fs::create_directories(folder);
        gdk_pixbuf_save(picture, (folder / (name + ".png")).c_str(), "png", nullptr, nullptr);
        g_object_unref(picture);
        XDestroyImage(image);
    }
    XCloseDisplay(display);
}

// The program's path becomes the first argument. The counter, shared with start_app_with(), gives
// each start its own output file: app-1.out, then app-2.out.
SpawnedProgram DesktopSession::start_app(std::vector<std::string> arguments) const {
    arguments.insert(arguments.begin(), VESKALOOM_APP_PROGRAM);
    return SpawnedProgram(std::move(arguments), dir() / ("app-" + std::to_string(++started_) + ".out"));
}

}  // namespace veskaloom::test

namespace veskaloom::test {

SpawnedProgram DesktopSession::start_app_with(const std::vector<StandIn>& stand_ins,
                                              std::vector<std::string> arguments) const {
    std::string script;
    // Each mount is joined with "&&", so the program does not start if one of them fails. The
    // single quotes let paths hold spaces.
    for (const auto& [stand_in, program] : stand_ins)
        script += "mount --bind '" + stand_in.string() + "' '" + program.string() + "' && ";
    // The words after the script become its parameters: the program's path is $0 and its arguments
    // are "$@", passed on without being split again. With exec the program replaces the shell and
    // keeps its process id.
    script += "exec \"$0\" \"$@\"";
    // Private propagation keeps the bind mounts inside the new namespace, so the rest of the
    // system still sees its own programs.
    arguments.insert(arguments.begin(), {"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh",
                                         "-c", script, VESKALOOM_APP_PROGRAM});
    return SpawnedProgram(std::move(arguments), dir() / ("app-" + std::to_string(++started_) + ".out"));
}

}  // namespace veskaloom::test
