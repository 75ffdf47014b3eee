#pragma once
// The tray menu as the user reads it: which rows there are for the state of the agent service,
// their texts and whether they can be chosen. The toolkit shell builds its menu from this.

#include <string_view>
#include <vector>

#include "platform/service.hpp"

namespace veskaloom::app {

inline constexpr std::string_view k_item_open = "open";
inline constexpr std::string_view k_item_switch = "switch";
inline constexpr std::string_view k_item_quit = "quit";

// One row; a separator has no id and no text.
struct MenuRow {
    std::string_view id;
    std::string_view text;
    bool enabled = true;
    bool separator() const { return id.empty(); }
    bool operator==(const MenuRow&) const = default;
};

// "Take games offline" when Running, "Bring games online" when Stopped, "One moment…" otherwise.
std::string_view switch_text(platform::ServiceState state);
// Only a running or a stopped service can be switched.
bool switch_enabled(platform::ServiceState state);

// "Open Veskaloom", a separator, then "Quit Veskaloom" without a service; with one, the switch
// and "Hide this icon (games stay online)" instead.
std::vector<MenuRow> tray_menu_rows(platform::ServiceState state);

// The user events that the menu's ids stand for.
enum class MenuChoice { none, show, quit, toggle };
MenuChoice menu_choice(std::string_view id);

}  // namespace veskaloom::app
