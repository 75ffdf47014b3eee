/*
 * Makes a TUN interface with the given name and returns its non-blocking descriptor. The name is
 * checked before any system call, the device is attached next, and offloads are set last because
 * they apply to an attached device.
 */
#include "platform/tun_device.hpp"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstring>

#include "platform/os_error.hpp"

namespace veskaloom::platform {

namespace {

// Checksum and TCPv4 segmentation: the kernel's TCP then builds 64 KiB segments and leaves their
// checksum to the reader, as it would for a NIC with those offloads.
Result<void> turn_on_offloads(int fd) {
    // Each packet read or written carries a virtio-net header of this many bytes in front.
    int header_size = 10;
    if (::ioctl(fd, TUNSETVNETHDRSZ, &header_size) != 0) return os_error("TUNSETVNETHDRSZ", errno);
    int little_endian = 1;
    if (::ioctl(fd, TUNSETVNETLE, &little_endian) != 0) return os_error("TUNSETVNETLE", errno);
    const unsigned long offloads = TUN_F_CSUM | TUN_F_TSO4;
    if (::ioctl(fd, TUNSETOFFLOAD, offloads) != 0) return os_error("TUNSETOFFLOAD", errno);
    return {};
}

}  // namespace

Result<UniqueFd> open_tun_device(const std::string& name, const TunOpenOptions& options) {
    // The strict bound leaves room for the terminating zero: 15 bytes pass, 16 do not.
    if (name.empty() || name.size() >= IFNAMSIZ)
        return Error("`" + name + "` is not a device name of 1 to 15 bytes", ErrorKind::invalid_input);
    UniqueFd fd(::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return os_error("open /dev/net/tun", errno);
    ifreq request{};
    // No terminator is copied; the zeroed request supplies it.
    std::memcpy(request.ifr_name, name.data(), name.size());
    u32 flags = IFF_TUN | IFF_NO_PI;
    if (options.exclusive) flags |= IFF_TUN_EXCL;
    if (options.offloads) flags |= IFF_VNET_HDR;
    // IFF_TUN_EXCL is the top bit of 16, so the value goes through u16 to keep its bit pattern.
    request.ifr_flags = static_cast<short>(static_cast<u16>(flags));
    if (::ioctl(fd.get(), TUNSETIFF, &request) != 0) return os_error("make device " + name, errno);
    if (options.offloads) VK_TRY(turn_on_offloads(fd.get()));
    return fd;
}

}  // namespace veskaloom::platform
