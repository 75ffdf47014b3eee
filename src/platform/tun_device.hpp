#pragma once
// Opening a TUN device for bare IPv4 packets (no packet information header), optionally with
// the offloads that let the kernel skip segmenting and checksumming what it routes into it.

#include <string>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "platform/unique_fd.hpp"

namespace veskaloom::platform {

struct TunOpenOptions {
    // Refuses a device of that name that exists already (a persistent one would outlive us,
    // with our routes).
    bool exclusive = false;
    // Every packet read or written starts with a 10-byte little-endian virtio-net header, and
    // the kernel may hand over TCP segments of up to 64 KiB with their checksum left partial.
    bool offloads = false;
};

// Opens the device `name` (made when missing), non-blocking. Needs CAP_NET_ADMIN.
Result<UniqueFd> open_tun_device(const std::string& name, const TunOpenOptions& options);

}  // namespace veskaloom::platform
