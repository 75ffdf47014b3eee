/*
 * Puts an icon in the desktop's tray and turns choices in its GTK menu into events for the event
 * loop. Creation asks the session bus for a tray host, builds the menu from the rows of
 * tray_menu_rows and hands it to the indicator. Each item that can be chosen carries its row id,
 * which item_chosen maps through menu_choice to an event sent by the proxy the Tray owns. Later
 * service states only relabel the switch; no row is added or removed.
 */
#include "app/tray.hpp"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <string>

#include "app/tray_menu.hpp"

namespace veskaloom::app {

namespace {

constexpr const char* k_watcher = "org.kde.StatusNotifierWatcher";

// The tray host registers this name; without it the icon would be shown nowhere.
Result<void> check_tray_host() {
    GError* failure = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &failure);
    if (!bus) {
        Error error(std::string("no session bus: ") + failure->message);
        g_error_free(failure);
        return error;
    }
    // The call takes over the floating "(s)" argument. The expected type "(b)" makes a reply of
    // another shape an error, so the g_variant_get below can rely on it. A silent bus blocks this
    // thread for at most 5000 ms.
    GVariant* reply =
        g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                    "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", k_watcher),
                                    G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &failure);
    g_object_unref(bus);
    if (!reply) {
        Error error(std::string("cannot ask the session bus: ") + failure->message);
        g_error_free(failure);
        return error;
    }
    gboolean present = FALSE;
    g_variant_get(reply, "(b)", &present);
    g_variant_unref(reply);
    if (!present) return Error("no tray on this desktop (nothing serves org.kde.StatusNotifierWatcher)");
    return {};
}

// An item without an id reads as "", which menu_choice maps to none, so nothing is sent.
void item_chosen(GtkMenuItem* item, gpointer data) {
    const auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "veskaloom-id"));
    const EventProxy& proxy = *static_cast<const EventProxy*>(data);
    switch (menu_choice(id ? id : "")) {
        case MenuChoice::show: (void)proxy.send(Show{}); break;
        case MenuChoice::quit: (void)proxy.send(Quit{}); break;
        case MenuChoice::toggle: (void)proxy.send(Switch{}); break;
        case MenuChoice::none: break;
    }
}

}  // namespace

Result<std::unique_ptr<Tray>> Tray::create(platform::ServiceState state, EventProxy proxy) {
    VK_TRY(check_tray_host());
    std::unique_ptr<Tray> tray(new Tray());
    // Every item's handler keeps this raw address, so the proxy must outlive the menu. It does:
    // the destructor's body destroys the menu before the members go.
    tray->proxy_ = std::make_unique<EventProxy>(std::move(proxy));
    GtkWidget* menu = gtk_menu_new();
    // Turns the new menu's floating reference into one the Tray owns, which the destructor gives
    // back.
    g_object_ref_sink(menu);
    tray->menu_ = menu;
    GtkWidget* open_item = nullptr;
    for (const MenuRow& row : tray_menu_rows(state)) {
        GtkWidget* item = row.separator() ? gtk_separator_menu_item_new()
                                          : gtk_menu_item_new_with_label(std::string(row.text).c_str());
        if (!row.separator()) {
            // The ids are string literals that live as long as the program.
            g_object_set_data(G_OBJECT(item), "veskaloom-id", const_cast<char*>(row.id.data()));
            gtk_widget_set_sensitive(item, row.enabled);
            g_signal_connect(item, "activate", G_CALLBACK(item_chosen), tray->proxy_.get());
        }
        // Stays null when the rows hold no switch, as for NotInstalled; has_switch() and
        // show_service_state() rely on that.
        if (row.id == k_item_switch) tray->switch_item_ = item;
        if (row.id == k_item_open) open_item = item;
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    }
    gtk_widget_show_all(menu);

    AppIndicator* indicator =
        app_indicator_new("veskaloom", "veskaloom", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    // Returning here drops the half-made Tray, whose destructor frees the menu and skips the null
    // indicator.
    if (!indicator) return Error("cannot make the tray icon");
    tray->indicator_ = indicator;
    app_indicator_set_title(indicator, "Veskaloom");
    app_indicator_set_menu(indicator, GTK_MENU(menu));
    // Hosts open the menu on a click; the middle button opens the window at once.
    app_indicator_set_secondary_activate_target(indicator, open_item);
    // A new indicator starts passive, so the icon appears only now, with its title and menu in
    // place.
    app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
    return tray;
}

Tray::~Tray() {
    if (indicator_) {
        app_indicator_set_status(APP_INDICATOR(indicator_), APP_INDICATOR_STATUS_PASSIVE);
        g_object_unref(indicator_);
    }
    if (menu_) {
        gtk_widget_destroy(GTK_WIDGET(menu_));
        g_object_unref(menu_);
    }
}

// For example, Running gives "Take games offline" and an item that can be chosen, while a state
// between Running and Stopped gives "One moment…" greyed out.
void Tray::show_service_state(platform::ServiceState state) {
    if (!switch_item_) return;
    gtk_menu_item_set_label(GTK_MENU_ITEM(switch_item_), std::string(switch_text(state)).c_str());
    gtk_widget_set_sensitive(GTK_WIDGET(switch_item_), switch_enabled(state));
}

}  // namespace veskaloom::app
