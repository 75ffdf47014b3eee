#pragma once
// Opening a link in the user's browser.

#include <filesystem>
#include <string_view>

namespace veskaloom::platform {

// xdg-open, where Debian's xdg-utils puts it; never looked up in PATH.
inline constexpr std::string_view k_browser_launcher = "/usr/bin/xdg-open";

// Hands an http:// or https:// address (scheme in lower case) to the launcher, run directly
// without a shell. False for any other text, when there is no graphical session (neither
// DISPLAY nor WAYLAND_DISPLAY is set), or when the launcher cannot be started or reports a
// failure; the caller then prints the link for the user to paste.
bool open_in_browser(std::string_view url, const std::filesystem::path& launcher = k_browser_launcher);

}  // namespace veskaloom::platform
