/*
 * Merges the server lists reported by the linked PoPs into one and installs it in the data path
 * when it differs from the list installed before. handle_link_events stores a PoP's list in
 * server_lists_ and then calls reconcile_servers, which on_link_down calls as well. Reconciling
 * drops the lists of PoPs without a link, merges the rest in a fixed order and compares the result
 * with installed_servers_. After a change it raises the added and removed events, rewrites the
 * tunnel cache and prunes the checks and quality samples of tunnels that are gone.
 */
#include "agent/runtime/servers.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <tuple>

#include "agent/runtime/agent_runtime.hpp"
#include "agent/state/tunnel_cache.hpp"
#include "agent/views/tunnel_view.hpp"
#include "base/log.hpp"

namespace veskaloom::runtime {

namespace {

// The key holds views into the record's text, so it must not outlive the record; sort_unique uses
// it within one comparison.
auto tunnel_order(const proto::EndpointRecord& r) {
    return std::tuple(r.tunnel_id, r.pool_id, r.protocol, r.first_port, r.port_count, r.alias_port, r.flags,
                      r.profile.view(), r.label.view(), r.domain.view());
}

auto pool_order(const proto::AddressRecord& r) { return std::tuple(r.pool_id, r.address); }

// The mapped form of an IPv4 address compares among IPv4 addresses as the address does.
auto ban_order(const proto::IpRecord& r) { return std::tuple(r.id, !r.is_ipv4(), r.address); }

// Equal records have to end up side by side, because std::unique compares neighbours. The key must
// therefore tell apart any two records that == tells apart, or duplicates could survive and the
// order would depend on the input.
template <typename T, typename Key>
void sort_unique(std::vector<T>& records, Key key) {
    std::sort(records.begin(), records.end(), [&](const T& a, const T& b) { return key(a) < key(b); });
    records.erase(std::unique(records.begin(), records.end()), records.end());
}

template <typename T>
void append(std::vector<T>& to, const std::vector<T>& from) {
    to.insert(to.end(), from.begin(), from.end());
}

// IPv6 bans are left out here, as a BannedPlayer is built from an IPv4 address; they stay in the
// merged list and still count when lists are compared.
std::vector<backend::l4::BannedPlayer> banned_players(const std::vector<proto::IpRecord>& banned) {
    std::vector<backend::l4::BannedPlayer> players;
    for (const proto::IpRecord& record : banned)
        if (record.is_ipv4()) players.push_back({record.id, record.ipv4()});
    return players;
}

std::set<u64> tunnel_ids(const std::vector<views::TunnelView>& views) {
    std::set<u64> ids;
    for (const views::TunnelView& view : views) ids.insert(view.tunnel_id);
    return ids;
}

// The first view of each tunnel id, by id.
std::map<u64, const views::TunnelView*> by_tunnel(const std::vector<views::TunnelView>& views) {
    std::map<u64, const views::TunnelView*> first;
    for (const views::TunnelView& view : views) first.emplace(view.tunnel_id, &view);
    return first;
}

void log_tunnel(const views::TunnelView& view, std::string_view account) {
    const std::string note = view.note ? fmt::format(" ({})", *view.note) : std::string();
    VK_INFO(k_log_target,
            fmt::format("tunnel {} {} -> {}{}", view.proto, view.public_address.value_or("?"),
                        view.local.value_or("not served"), note),
            {"tunnel", view.tunnel_id}, {"account", account});
}

// Added and removed tunnels, named by their label or else their id.
void push_tunnel_changes(const EventLog& events, const std::vector<views::TunnelView>& before,
                         const std::vector<views::TunnelView>& after) {
    // Matching is by tunnel id alone, so a tunnel whose label or address changed raises no event
    // here.
    const std::map<u64, const views::TunnelView*> old_views = by_tunnel(before);
    const std::map<u64, const views::TunnelView*> new_views = by_tunnel(after);
    const auto push = [&](const views::TunnelView& view, EventKind kind, EventLevel level,
                          std::string_view text) {
        const std::string name = view.label.empty() ? std::to_string(view.tunnel_id) : view.label;
        push_ui_event(events, kind, level, fmt::format(fmt::runtime(text), name),
                      {{"id", std::to_string(view.tunnel_id)}, {"name", view.label}});
    };
    for (const auto& [id, view] : new_views)
        if (!old_views.contains(id)) push(*view, "server_added", EventLevel::good, "Server {} added");
    for (const auto& [id, view] : old_views)
        if (!new_views.contains(id)) push(*view, "server_removed", EventLevel::info, "Server {} removed");
}

}  // namespace

ServerList server_list_of(const proto::SessionInfo& info) {
    return ServerList{info.endpoints, info.addresses, info.ips, info.id};
}

// With no lists the result is empty with version 0, which is how the loss of the last link removes
// the servers.
ServerList merge_server_lists(std::span<const ServerList* const> lists) {
    ServerList merged;
    for (const ServerList* list : lists) {
        append(merged.tunnels, list->tunnels);
        append(merged.pool_addresses, list->pool_addresses);
        append(merged.banned, list->banned);
        merged.version = std::max(merged.version, list->version);
    }
    sort_unique(merged.tunnels, tunnel_order);
    sort_unique(merged.pool_addresses, pool_order);
    sort_unique(merged.banned, ban_order);
    return merged;
}

void AgentRuntime::reconcile_servers(u64 now) {
    // A link counts in whatever state it is, as long as the link manager still holds it; a link
    // that is down keeps its PoP's list in the merge.
    std::set<std::optional<u16>> linked;
    for (const link::Link& link : link_manager_.links()) linked.insert(link.pop.id);
    std::erase_if(server_lists_, [&](const auto& entry) { return !linked.contains(entry.first); });

    std::vector<const ServerList*> lists;
    for (const auto& [pop, list] : server_lists_) lists.push_back(&list);
    ServerList merged = merge_server_lists(lists);
    // The comparison includes the version: the same tunnels with version 8 instead of 7 are
    // installed again.
    if (merged == installed_servers_) return;

    datapath::TunnelTable& table = backend().tunnel_table();
    // These views must be built before set_session_records replaces the records, or there would be
    // nothing left to compare with.
    const std::vector<views::TunnelView> before = views::build_tunnel_views(table);
    table.set_session_records(merged.tunnels, merged.pool_addresses);
    backend().set_banned_players(banned_players(merged.banned));
    installed_servers_ = std::move(merged);
    const std::vector<views::TunnelView> after = views::build_tunnel_views(table);

    push_tunnel_changes(events_, before, after);
    for (const views::TunnelView& view : after) log_tunnel(view, account_.value_or("?"));

    state::write_tunnel_cache(paths_, installed_servers_.version, after);
    const std::set<u64> remaining = tunnel_ids(after);
    std::erase_if(server_checks_, [&](const auto& entry) { return !remaining.contains(entry.first); });
    std::erase_if(quality_.local_samples,
                  [&](const auto& entry) { return !remaining.contains(entry.first); });
    std::erase_if(quality_.players,
                  [&](const auto& entry) { return !remaining.contains(entry.second.tunnel_id); });
    // Makes the server check due at once. Called from the tick's link events, this lets the same
    // tick check the new servers.
    next_server_check_ = now;
    // send_agent_report waits an interval after the last send; forgetting that send lets the next
    // report go without the wait.
    link_manager_.forget_tlv_sent();
}

}  // namespace veskaloom::runtime
