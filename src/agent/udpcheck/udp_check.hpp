#pragma once
// Two small probes of this machine's network, on ordinary sockets: which IPv4 address it uses
// toward the Internet (nothing is sent), and whether a local game server's UDP port is in use.
// Both block for at most a few hundred milliseconds and never report errors.

#include <optional>
#include <vector>

#include "base/bytes.hpp"
#include "base/ipv4.hpp"
#include "platform/ports_in_use.hpp"

namespace veskaloom::udpcheck {

enum class UdpPortStatus : u8 {
    unknown = 0,  // cannot tell
    in_use = 1,   // a program holds the port
    refused = 2,  // the system reported the port closed
};

// The source address the routing table picks toward the Internet, learnt by connecting a UDP
// socket to a documentation address; nothing when there is no such route, or the address is
// 0.0.0.0 or a loopback address.
std::optional<Ipv4Address> local_ipv4_probe();

// Whether the UDP port of `target` (an address of this machine) is in use, judged from the
// system's table of ports in use and an empty probe datagram.
UdpPortStatus udp_listener_check(Ipv4Address target, u16 port);

// The same with the port table given (nothing when it could not be read).
UdpPortStatus udp_port_answers(Ipv4Address target, u16 port,
                               const std::optional<std::vector<platform::UsedPort>>& used_ports);

}  // namespace veskaloom::udpcheck
