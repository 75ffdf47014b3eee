/*
 * Creates a TUN device and sets it up through interface ioctls. open_tun_device runs make_device
 * on the calling thread, or on a short-lived worker thread when another network namespace is
 * named. make_device opens the device first, then configure sets address, netmask and MTU, brings
 * it up and adds the routes. The first step that fails ends the sequence, and its error goes back
 * to the caller with the device's name added.
 */
#include "edgesim/bridge/tun_device.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <linux/if.h>
#include <net/route.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <exception>
#include <thread>

#include "base/log.hpp"
#include "edgesim/sim/pop_settings.hpp"
#include "platform/os_error.hpp"
#include "platform/tun_device.hpp"

namespace veskaloom::edgesim {

namespace {

ifreq request_for(const std::string& name) {
    ifreq request{};
    // Copies at most IFNAMSIZ - 1 = 15 bytes; the zeroed request supplies the terminator.
    std::strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
    return request;
}

sockaddr ipv4_sockaddr(Ipv4Address address) {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(address.to_u32());
    sockaddr out{};
    std::memcpy(&out, &in, sizeof in);
    return out;
}

Result<void> control(int sock, unsigned long code, void* argument, const char* what) {
    if (::ioctl(sock, code, argument) != 0) return platform::os_error(what, errno);
    return {};
}

Result<void> bring_up(int sock, const std::string& name) {
    ifreq request = request_for(name);
    // SIOCSIFFLAGS replaces the whole flag set, so the current flags are read first and only added
    // to.
    VK_TRY(control(sock, SIOCGIFFLAGS, &request, "SIOCGIFFLAGS"));
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP | IFF_RUNNING);
    return control(sock, SIOCSIFFLAGS, &request, "SIOCSIFFLAGS");
}

Result<void> configure(const TunSettings& settings) {
    // The socket is only a handle for the ioctls. It belongs to the namespace of the thread that
    // opens it, so configure must run on the thread that made the device.
    platform::UniqueFd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!sock) return platform::os_error("socket", errno);
    ifreq request = request_for(settings.name);
    request.ifr_addr = ipv4_sockaddr(settings.address);
    VK_TRY(control(sock.get(), SIOCSIFADDR, &request, "SIOCSIFADDR"));
    // Address, netmask and MTU share one union in ifreq, so each call starts from a fresh request.
    request = request_for(settings.name);
    request.ifr_netmask = ipv4_sockaddr(Ipv4Address(255, 255, 255, 255));
    VK_TRY(control(sock.get(), SIOCSIFNETMASK, &request, "SIOCSIFNETMASK"));
    request = request_for(settings.name);
    request.ifr_mtu = settings.mtu;
    VK_TRY(control(sock.get(), SIOCSIFMTU, &request, "SIOCSIFMTU"));
    // Must come before the routes: the kernel refuses a route through a device that is down.
    VK_TRY(bring_up(sock.get(), settings.name));
    for (const auto& route : settings.routes) {
        rtentry entry{};
        entry.rt_dst = ipv4_sockaddr(route);
        entry.rt_genmask = ipv4_sockaddr(Ipv4Address(255, 255, 255, 255));
        entry.rt_flags = RTF_UP | RTF_HOST;
        std::string device = settings.name;
        entry.rt_dev = device.data();
        auto added = control(sock.get(), SIOCADDRT, &entry, "SIOCADDRT");
        // A route that is already there counts as added, so a repeated address does not fail the
        // setup.
        if (added.is_error() && added.error().kind() != ErrorKind::already_exists)
            return std::move(added).context(fmt::format("route to {}", route.to_string()));
    }
    return {};
}

Result<platform::UniqueFd> make_device(const TunSettings& settings) {
    platform::UniqueFd fd = VK_TRY(platform::open_tun_device(settings.name, {.offloads = true}));
    VK_TRY(configure(settings));
    return fd;
}

// Runs make_device on a thread that enters the namespace first, so that the device, its address
// and its routes are made there while the rest of the program stays where it is.
Result<platform::UniqueFd> make_device_in(const TunSettings& settings, const std::filesystem::path& netns) {
    Result<platform::UniqueFd> made = Error("namespace thread did not run");
    std::thread worker([&] {
        try {
            platform::UniqueFd ns(::open(netns.c_str(), O_RDONLY | O_CLOEXEC));
            if (!ns) {
                made = platform::os_error(fmt::format("open {}", netns.string()), errno);
            } else if (::setns(ns.get(), CLONE_NEWNET) != 0) {
                made = platform::os_error(fmt::format("enter {}", netns.string()), errno);
            } else {
                made = make_device(settings);
            }
        } catch (const std::exception& error) {
            // An exception that left the thread function would end the whole program, so it
            // becomes an error result.
            made = Error(fmt::format("namespace thread failed: {}", error.what()));
        }
    });
    // The worker writes to `made` by reference, so it must have finished before the result is
    // read.
    worker.join();
    return made;
}

}  // namespace

Result<platform::UniqueFd> open_tun_device(const TunSettings& settings) {
    auto device = settings.netns ? make_device_in(settings, *settings.netns) : make_device(settings);
    return std::move(device).with_context([&] { return fmt::format("TUN device {}", settings.name); });
}

std::filesystem::path netns_path(const std::string& name_or_path) {
    // Any slash marks a path: "./ns" stays as it is, while "players" becomes /run/netns/players.
    if (name_or_path.find('/') != std::string::npos) return name_or_path;
    return std::filesystem::path("/run/netns") / name_or_path;
}

}  // namespace veskaloom::edgesim
