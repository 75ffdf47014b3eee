#pragma once
// The servers the edge assigns to this agent. Each PoP with a link reports its server list in
// its session info: the tunnels (endpoint records), the public address of each tunnel's pool
// (pool address records), the banned players (IP records: a tunnel id and a player address) and
// the list's version (the session info's id). The data path serves the merge of the lists of
// all PoPs that have links.

#include <span>
#include <vector>

#include "proto/records.hpp"
#include "proto/session_info.hpp"

namespace veskaloom::runtime {

struct ServerList {
    std::vector<proto::EndpointRecord> tunnels;
    std::vector<proto::AddressRecord> pool_addresses;
    std::vector<proto::IpRecord> banned;
    u64 version = 0;

    bool operator==(const ServerList&) const = default;
};

ServerList server_list_of(const proto::SessionInfo& info);

// The union of the lists without duplicates, each part sorted by one total order, so that the
// merge is the same whatever order the PoPs reported in: tunnels by every field, pool
// addresses by pool and address, banned players by tunnel id and then address (IPv4 before
// IPv6, each as a big-endian number). The version is the largest.
ServerList merge_server_lists(std::span<const ServerList* const> lists);

}  // namespace veskaloom::runtime
