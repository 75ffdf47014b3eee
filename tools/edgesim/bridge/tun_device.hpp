#pragma once
// A TUN device (IPv4 packets, no packet information header), made in this network namespace
// or in another one named by a namespace file, with an address of its own and a host route to
// each address that players should reach through it.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/ipv4.hpp"
#include "base/result.hpp"
#include "platform/unique_fd.hpp"

namespace veskaloom::edgesim {

// The device's MTU: the link's inner MTU, so that what players send fits one link envelope.
inline constexpr u16 k_player_mtu = 1400;

struct TunSettings {
    std::string name;                              // at most 15 bytes
    std::optional<std::filesystem::path> netns{};  // a namespace file such as /run/netns/NAME
    Ipv4Address address{};                         // the players' address on the device
    std::vector<Ipv4Address> routes{};             // reached through the device
    int mtu = k_player_mtu;
};

// Opens the device with offloads (every packet led by a virtio-net header, TCP segments of up to
// 64 KiB from the kernel) and configures it; the descriptor is non-blocking and may be used from this
// namespace whichever namespace the device lives in.
Result<platform::UniqueFd> open_tun_device(const TunSettings& settings);

// The namespace file of a name given on the command line: a path as it is, a bare name under
// /run/netns (where `ip netns add` puts them).
std::filesystem::path netns_path(const std::string& name_or_path);

}  // namespace veskaloom::edgesim
