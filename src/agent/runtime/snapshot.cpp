// The status and players documents and the app's snapshot, filled from the runtime's state at
// one moment. They read the state and change nothing; the documents hold copies.

#include <algorithm>
#include <set>

#include "agent/quality/player_docs.hpp"
#include "agent/runtime/agent_runtime.hpp"
#include "agent/runtime/data_path_tables.hpp"
#include "agent/views/tunnel_view.hpp"

namespace veskaloom::runtime {

namespace {

bool is_up(const link::Link& link) { return link.state == link::LinkState::up; }

// Links that are not up do not count: with up links at 1400 and 1380 and a down link at 1200 the
// result is 1380.
u16 smallest_inner_mtu(std::span<const link::Link> links) {
    std::optional<u16> smallest;
    for (const link::Link& link : links)
        if (is_up(link)) smallest = std::min(smallest.value_or(link.inner_mtu), link.inner_mtu);
    return smallest.value_or(documents::k_no_link_inner_mtu);
}

// The age is in whole seconds, rounded down: a failover at 10000 ms seen at 12900 ms is 2 s old. A
// failover time not before `now` gives 0, since the unsigned subtraction would wrap.
std::optional<documents::FailoverView> failover_view(const std::optional<LastFailover>& failover, u64 now) {
    if (!failover) return std::nullopt;
    return documents::FailoverView{failover->from_pop, failover->to_pop, failover->gap_ms,
                                   now > failover->at ? (now - failover->at) / 1000 : 0};
}

// PoPs without an id are skipped, and for a repeated id the first name stays, as emplace does not
// overwrite.
std::map<u16, std::string> pop_names(std::span<const linkmgr::PopTarget> pops) {
    std::map<u16, std::string> names;
    for (const linkmgr::PopTarget& pop : pops)
        if (pop.pop_id) names.emplace(*pop.pop_id, pop.name);
    return names;
}

// Sums each reason over the links passed in, so the total can fall when a link is removed. Reasons
// with a total of 0 are left out of the object.
json::Value link_drops(std::span<const link::Link> links) {
    json::Value drops = json::Value::object();
    for (const link::PacketDropReason reason : link::k_drop_reasons) {
        u64 total = 0;
        for (const link::Link& link : links) total += link.drops.count(reason);
        if (total != 0) drops[std::string(link::drop_reason_text(reason))] = total;
    }
    return drops;
}

// An empty result has two meanings: no PoP has this key, or the one that has it carries no id.
std::optional<u16> pop_with_key(std::span<const linkmgr::PopTarget> pops, const linkmgr::PopKey& key) {
    for (const linkmgr::PopTarget& pop : pops)
        if (pop.key == key) return pop.pop_id;
    return std::nullopt;
}

// The switch has no default and the fallback stands after it, so a compiler can warn about a state
// added to the enum, while a value outside it still reads "unknown".
std::string_view check_text(ServerCheckState state) {
    switch (state) {
        case ServerCheckState::reachable: return "reachable";
        case ServerCheckState::unreachable: return "unreachable";
        case ServerCheckState::unknown: break;
    }
    return "unknown";
}

}  // namespace

documents::Status AgentRuntime::status(u64 now) const {
    const datapath::TunnelTable& table = backend().tunnel_table();
    documents::Status status;
    status.agent_version = k_agent_version;
    status.pid = pid_;
    status.state = agent_state_name(derive_agent_state(link_manager_, now));
    status.account = account_;
    // Uptime is `now` in whole seconds, which holds as long as `now` counts milliseconds from the
    // agent's start.
    status.uptime_s = now / 1000;
    status.link_epoch = link_manager_.epoch();
    status.failovers = link_manager_.failovers();
    status.last_failover = failover_view(last_failover_, now);
    status.links = documents::build_link_views(link_manager_, now);

    const auto pops = link_manager_.pops();
    // A scored entry refers to its PoP by index into `pops`, so both have to be taken from the
    // link manager with no change in between; otherwise an index could name another PoP or run
    // past the end.
    const std::vector<linkmgr::ScoredPop> scored = link_manager_.pops_by_score(now);
    status.others.reserve(scored.size());
    for (const linkmgr::ScoredPop& other : scored) {
        const linkmgr::PopTarget& pop = pops[other.index];
        // Without a sample the round-trip time stays empty, so that readers don't take a leftover
        // number for a measurement.
        std::optional<u32> rtt;
        if (other.measurement.status != measure::ProbeStatus::no_sample) rtt = other.measurement.rtt_ms;
        // The last value comes from the link manager as a whole and is therefore the same for all
        // entries.
        status.others.push_back({pop.pop_id, pop.name, rtt, !link_manager_.measured()});
    }
    status.no_pops = pops.empty();
    status.tunnels = views::build_tunnel_views(table);
    status.players = backend().count_distinct_players();
    status.flows = backend().udp_flow_count() + backend().tcp_connection_count();
    status.inner_mtu = smallest_inner_mtu(link_manager_.links());
    if (pop_list_)
        status.pop_list = documents::PopListView{pop_list_->source, pop_list_->list.serial,
                                                 pop_list_->signed_list.has_value()};
    status.counters = counters();
    status.warnings = warnings_;
    return status;
}

// Builds the counters object from three sources: the data path's backend, the links and the player
// report counters. "drops" are the backend's and "link_drops" the links', kept apart under
// separate keys.
json::Value AgentRuntime::counters() const {
    const backend::l4::L4Backend& data = backend();
    const backend::l4::L4Counters& counted = data.counters();
    json::Value counters = json::Value::object();
    counters["packets_in"] = counted.packets_in;
    counters["packets_out"] = counted.packets_out;
    counters["udp_flows_total"] = counted.udp_flows_total;
    counters["tcp_connections_total"] = counted.tcp_connections_total;
    counters["local_connect_failures"] = counted.local_connect_failures;
    counters["tcp_buffer_bytes"] = counted.tcp_buffer_bytes;
    counters["tcp_buffer_cap_bytes"] = data.limits().tcp_buffer_budget;

    json::Value drops = json::Value::object();
    for (const auto& [reason, count] : data.drops().by_text()) drops[std::string(reason)] = count;
    counters["drops"] = std::move(drops);

    json::Value loopback = json::Value::object();
    // Players are gathered into a set first because one player can have several flows; each
    // address is then looked up once. A player without a loopback address of its own gets no
    // entry.
    std::set<Ipv4Address> players;
    for (const auto& [key, flow] : data.flows()) players.insert(key.player_ip);
    const playeraddrs::PlayerAddresses& addresses = data.player_addresses();
    for (const Ipv4Address player : players)
        if (const std::optional<Ipv4Address> own = addresses.find(player))
            loopback[player.to_string()] = own->to_string();
    counters["loopback_addresses"] = std::move(loopback);

    counters["link_drops"] = link_drops(link_manager_.links());
    counters["player_reports"] = documents::serialize_report_counters(quality_.counters);
    return counters;
}

documents::PlayersDoc AgentRuntime::players_doc(u64 now) const {
    const std::vector<quality::LinkEntry> links = quality::build_link_docs(link_manager_);
    const std::vector<views::TunnelView> tunnels = views::build_tunnel_views(backend().tunnel_table());
    // Two clocks go in: `now`, the runtime's own time, which the failover's age is measured
    // against, and `unix_ms`, the wall clock. They must not be mixed in one subtraction.
    quality::PlayerDocInputs inputs{
        .now = now,
        .unix_ms = clock_.unix_ms(),
        .links = links,
        .tunnels = tunnels,
        .pop_names = pop_names(link_manager_.pops()),
        .last_failover = failover_view(last_failover_, now),
    };
    return quality::build_player_docs(quality_, backend().flows(), inputs);
}

RuntimeSnapshot AgentRuntime::snapshot(u64 now) const {
    RuntimeSnapshot snapshot;
    // Counts players by address within a tunnel: two flows from one address count as 1, and an
    // address playing on two tunnels counts once on each. A tunnel without flows has no entry, not
    // a 0.
    std::map<u64, std::set<Ipv4Address>> players;
    for (const auto& [key, flow] : backend().flows()) players[flow.tunnel_id].insert(key.player_ip);
    for (const auto& [tunnel_id, addresses] : players)
        snapshot.players_per_server[tunnel_id] = addresses.size();

    const guard::TargetGuard& guard = backend().target_guard();
    const datapath::TunnelTable& table = backend().tunnel_table();
    for (const auto& [tunnel_id, check] : server_checks_) {
        const std::optional<TunnelTarget> target = tunnel_local_target(table, tunnel_id);
        // The guard's join_api outcome takes precedence over the check's own state: such a target
        // shows "bedrock" even when the check says unreachable. A tunnel without a local target
        // falls back to the check's text.
        const bool bedrock = target && guard.outcome_of(target->local) == guard::ProbeOutcome::join_api;
        snapshot.server_checks[tunnel_id] = bedrock ? "bedrock" : std::string(check_text(check.state));
    }

    const auto pops = link_manager_.pops();
    snapshot.pop_names = pop_names(pops);
    // The status and the players document below are built with the same `now`, so ages in the two
    // agree.
    snapshot.status = status(now);
    snapshot.claimed = claimed_;
    for (const linkmgr::PopTarget& pop : pops)
        if (pop.pop_id && !pop.site.empty()) snapshot.pop_places.emplace(*pop.pop_id, pop.site);

    LocationPick& locations = snapshot.locations;
    // When links are not chosen automatically, the other fields keep their defaults. Otherwise
    // `automatic` tells whether the user's choice is absent; with a choice present, the primary
    // can still be empty if no known PoP with an id has the chosen key.
    locations.choosable = link_manager_.automatic();
    if (locations.choosable) {
        const std::optional<linkmgr::ChosenLocations>& chosen = link_manager_.chosen();
        locations.automatic = !chosen.has_value();
        if (chosen) {
            locations.primary = pop_with_key(pops, chosen->primary);
            if (chosen->backup) locations.backup = pop_with_key(pops, *chosen->backup);
        }
    }

    snapshot.players = players_doc(now);
    // History is looked up by endpoint, and a link that has none yet is left out of the map.
    for (const link::Link& link : link_manager_.links()) {
        if (std::optional<history::History> view = history::history_view(link_history_, link.pop.endpoint))
            snapshot.link_history[link.pop.endpoint.to_string()] = std::move(*view);
    }
    return snapshot;
}

}  // namespace veskaloom::runtime
