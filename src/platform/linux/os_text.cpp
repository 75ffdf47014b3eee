/*
 * Names the system as "linux" plus the kernel release, or plain "linux" without one.
 */
#include "platform/os_text.hpp"

#include <sys/utsname.h>

namespace veskaloom::platform {

std::string os_text() {
    utsname name{};
    if (::uname(&name) != 0 || name.release[0] == '\0') return "linux";
    return std::string("linux ") + name.release;
}

}  // namespace veskaloom::platform
