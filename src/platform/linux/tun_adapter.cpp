/*
 * Creates a TUN device with one IPv4 address and carries packets between it and the program.
 * create() configures the device step by step and hands its descriptor to the adapter together
 * with an eventfd. read() takes packets until interrupt(), called from another thread, sets a
 * shared flag and raises the eventfd to end its wait. Nothing here clears either of them, so an
 * interrupted adapter stays interrupted for reading.
 */
#include "platform/tun_adapter.hpp"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/linux/netlink.hpp"
#include "platform/os_error.hpp"
#include "platform/tun_device.hpp"

namespace veskaloom::platform {

namespace {

// TUNGETIFF fills in the device's name, and the index is then looked up by that name in the same
// request. The datagram socket carries no traffic; it only gives the second ioctl something to act
// on.
Result<u32> device_index(int device) {
    ifreq request{};
    if (::ioctl(device, TUNGETIFF, &request) != 0) return os_error("TUNGETIFF", errno);
    UniqueFd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!sock) return os_error("socket", errno);
    if (::ioctl(sock.get(), SIOCGIFINDEX, &request) != 0) return os_error("SIOCGIFINDEX", errno);
    return static_cast<u32>(request.ifr_ifindex);
}

// Without IPv6 the device sends no router solicitations or listener reports of its own, and
// nothing but IPv4 can be routed into it. A kernel without IPv6 has nothing to turn off.
Result<void> turn_off_ipv6(const std::string& name) {
    const std::string path = "/proc/sys/net/ipv6/conf/" + name + "/disable_ipv6";
    UniqueFd file(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
    if (!file) {
        if (errno == ENOENT) return {};
        return os_error("turn IPv6 off", errno);
    }
    if (::write(file.get(), "1\n", 2) != 2) return os_error("turn IPv6 off", errno);
    return {};
}

Result<void> bring_up(u32 index, const TunSettings& settings) {
    ifinfomsg link{};
    link.ifi_family = AF_UNSPEC;
    link.ifi_index = static_cast<int>(index);
    link.ifi_flags = IFF_UP;
    // The mask limits the change to IFF_UP, so the device's other flags keep their values.
    link.ifi_change = IFF_UP;
    netlink::Request request = netlink::Request::with(RTM_NEWLINK, 0, link);
    request.add_u32(IFLA_MTU, settings.mtu);
    request.add_string(IFLA_IFALIAS, settings.display_name);
    return netlink::execute(std::move(request)).context("bring the device up");
}

Result<void> add_address(u32 index, Ipv4Address address) {
    ifaddrmsg entry{};
    entry.ifa_family = AF_INET;
    entry.ifa_prefixlen = 32;
    entry.ifa_flags = IFA_F_PERMANENT;
    entry.ifa_scope = RT_SCOPE_UNIVERSE;
    entry.ifa_index = index;
    // NLM_F_EXCL makes an address that the device already has an error instead of a silent
    // success.
    netlink::Request request = netlink::Request::with(RTM_NEWADDR, NLM_F_CREATE | NLM_F_EXCL, entry);
    request.add_ipv4(IFA_LOCAL, address);
    // Equal local and peer addresses with a /32 prefix describe a single host, so no wider subnet
    // comes with the address.
    request.add_ipv4(IFA_ADDRESS, address);
    return netlink::execute(std::move(request)).context("give the device its address");
}

}  // namespace

Result<TunAdapter> TunAdapter::create(const TunSettings& settings) {
    // Until the descriptor is handed over, closing it on an error removes the device again.
    UniqueFd device = VK_TRY(open_tun_device(settings.name, {.exclusive = true}));
    const u32 index = VK_TRY(device_index(device.get()));
    // Has to precede bring_up(), as an active device could already send IPv6 packets of its own.
    VK_TRY(turn_off_ipv6(settings.name));
    VK_TRY(bring_up(index, settings));
    VK_TRY(add_address(index, settings.address));
    // Non-blocking, so that interrupt() can't hang on a full counter.
    UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake) return os_error("eventfd", errno);
    return TunAdapter(std::move(device), std::move(wake), settings.name, index);
}

Outcome<std::size_t, TunReadEnd> TunAdapter::read(MutableByteView buffer) const {
    for (;;) {
        // The quit signal stays raised, so it wins over packets that keep coming.
        if (stopped_->load(std::memory_order_acquire)) return TunReadEnd::interrupted;
        const ssize_t length = ::read(device_.get(), buffer.data(), buffer.size());
        // Keeps the count within the buffer, so callers can slice by it.
        if (length >= 0) return std::min(static_cast<std::size_t>(length), buffer.size());
        if (errno == EINTR) continue;
        // A removed device answers EBADFD.
        if (errno != EAGAIN) return TunReadEnd::gone;
        // Reached only when no packet is ready. The eventfd is watched without being read, so it
        // stays readable and an interrupt raised just before the poll still ends it. Whatever woke
        // the poll, the loop starts over and checks the flag first.
        pollfd watched[2] = {{wake_.get(), POLLIN, 0}, {device_.get(), POLLIN, 0}};
        if (::poll(watched, 2, -1) < 0 && errno != EINTR) return TunReadEnd::gone;
    }
}

// One write per packet, with no retry: an error or a short write gives false, and the caller
// decides what becomes of the packet.
bool TunAdapter::write(ByteView packet) const {
    const ssize_t written = ::write(device_.get(), packet.data(), packet.size());
    return written == static_cast<ssize_t>(packet.size());
}

void TunAdapter::interrupt() const {
    // The flag is set before the wake-up, so a reader woken by the eventfd finds it set and
    // doesn't go back to waiting.
    stopped_->store(true, std::memory_order_release);
    const eventfd_t one = 1;
    (void)::eventfd_write(wake_.get(), one);
}

}  // namespace veskaloom::platform
