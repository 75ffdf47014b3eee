#pragma once
// Names threads as the system's tools (ps, top, gdb) show them.

#include <string_view>

namespace veskaloom::platform {

// Names the calling thread; the system keeps at most the first 15 bytes.
void name_this_thread(std::string_view name);

}  // namespace veskaloom::platform
