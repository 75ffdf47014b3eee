#pragma once
// The local ports that programs on this machine hold: TCP listeners and UDP endpoints.

#include <optional>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"

namespace veskaloom::platform {

struct UsedPort {
    u16 port = 0;
    bool tcp = false;  // true: a TCP listener; false: a UDP endpoint

    bool operator==(const UsedPort&) const = default;
};

// The ports of the network namespace of this process, read from /proc/net/tcp, tcp6, udp and
// udp6 in that order, rows in table order, not de-duplicated (a port open on IPv4 and IPv6 is
// listed twice). Nothing when an IPv4 table cannot be read; an unreadable IPv6 table (IPv6
// turned off) is skipped.
std::optional<std::vector<UsedPort>> list_used_local_ports();

// Appends the ports of one /proc/net table: for TCP only the listening rows, for UDP every
// row. Rows that do not parse are skipped.
void parse_proc_net_ports(std::string_view table, bool tcp, std::vector<UsedPort>& out);

}  // namespace veskaloom::platform
