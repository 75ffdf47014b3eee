#pragma once
// Network namespaces for tests that run as root: bringing up the loopback device of a fresh
// namespace, and running work on a thread inside another namespace (or a new one).

#include <linux/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "base/result.hpp"
#include "platform/os_error.hpp"
#include "platform/unique_fd.hpp"

namespace veskaloom::test {

// Sets the loopback device of the calling thread's namespace up.
inline Result<void> bring_up_loopback() {
    platform::UniqueFd socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    if (::ioctl(socket.get(), SIOCGIFFLAGS, &request) != 0) return platform::os_error("loopback", errno);
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    if (::ioctl(socket.get(), SIOCSIFFLAGS, &request) != 0) return platform::os_error("loopback", errno);
    return {};
}

// Runs `work` on a thread of its own in the namespace `ns` (or a new one when `ns` is -1).
template <typename Work>
void in_namespace(int ns, Work work) {
    std::thread([&] {
        if (ns < 0 ? ::unshare(CLONE_NEWNET) != 0 : ::setns(ns, CLONE_NEWNET) != 0) return;
        work();
    }).join();
}

}  // namespace veskaloom::test
