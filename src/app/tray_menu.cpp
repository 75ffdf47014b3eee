/*
 * Turns a service state into the rows of the tray menu, and the id of a chosen row back into the
 * event it stands for, without touching the toolkit.
 */
#include "app/tray_menu.hpp"

namespace veskaloom::app {

using platform::ServiceState;

std::string_view switch_text(ServiceState state) {
    switch (state) {
        case ServiceState::Running: return "Take games offline";
        case ServiceState::Stopped: return "Bring games online";
        default: return "One moment…";
    }
}

bool switch_enabled(ServiceState state) {
    return state == ServiceState::Running || state == ServiceState::Stopped;
}

std::vector<MenuRow> tray_menu_rows(ServiceState state) {
    // The empty braces make the separator: a row whose id is empty.
    std::vector<MenuRow> rows = {{k_item_open, "Open Veskaloom", true}, {}};
    if (state == ServiceState::NotInstalled) {
        rows.push_back({k_item_quit, "Quit Veskaloom", true});
    } else {
        rows.push_back({k_item_switch, switch_text(state), switch_enabled(state)});
        rows.push_back({k_item_quit, "Hide this icon (games stay online)", true});
    }
    return rows;
}

// Unknown ids give none, and so does the empty id of a separator.
MenuChoice menu_choice(std::string_view id) {
    if (id == k_item_open) return MenuChoice::show;
    if (id == k_item_quit) return MenuChoice::quit;
    if (id == k_item_switch) return MenuChoice::toggle;
    return MenuChoice::none;
}

}  // namespace veskaloom::app
