#pragma once
// Opening a link in the user's browser.

#include <string_view>

namespace veskaloom::platform {

// Hands an http:// or https:// address (scheme in lower case) to xdg-open, run directly
// without a shell. False for any other text, when there is no graphical session (neither
// DISPLAY nor WAYLAND_DISPLAY is set), or when xdg-open cannot be started or reports a
// failure; the caller then prints the link for the user to paste.
bool open_in_browser(std::string_view url);

}  // namespace veskaloom::platform
