#pragma once
// How the agent names the system it runs on to its peers and in bug reports.

#include <string>

namespace veskaloom::platform {

// "linux {kernel release}" from uname(2), such as "linux 6.1.0-18-amd64"; "linux" alone when
// the release cannot be read.
std::string os_text();

}  // namespace veskaloom::platform
