/*
 * Converts PoP list entries into link targets: the table builder filters on state and id, and the
 * single-entry conversion rejects entries without an address.
 */
#include "agent/linkmgr/pop_target.hpp"

namespace veskaloom::linkmgr {

std::optional<PopTarget> make_pop_target(const poplist::PopEntry& entry, const std::map<u16, u16>& ports) {
    if (entry.ipv4.empty()) return std::nullopt;
    PopTarget target;
    target.name = entry.name;
    target.site = entry.site;
    target.key = entry.key;
    target.pop_id = entry.id;
    const auto port = ports.find(entry.id);
    // With `ports` {7: 9000}, id 7 gets port 9000 and id 8 gets 7844; `front()` needs the empty
    // check above.
    target.endpoint = {entry.ipv4.front(), port != ports.end() ? port->second : k_default_pop_port};
    return target;
}

std::vector<PopTarget> make_pop_table(const poplist::PopList& list, const std::map<u16, u16>& ports) {
    std::vector<PopTarget> table;
    table.reserve(list.entries.size());
    for (const poplist::PopEntry& entry : list.entries) {
        // Id 0 stands for an unknown PoP in the data path.
        if (entry.state != poplist::PopState::active || entry.id == 0) continue;
        // Skipped entries leave no gap, so a table index is not a list index.
        if (auto target = make_pop_target(entry, ports)) table.push_back(std::move(*target));
    }
    return table;
}

}  // namespace veskaloom::linkmgr
