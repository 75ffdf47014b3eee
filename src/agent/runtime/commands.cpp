// RuntimeCommand handling: one command at a time on the runtime's task. A handler never blocks
// on the network and never waits; a reply goes through the command's own one-shot, and one
// whose asker has gone is dropped.

#include <fmt/format.h>

#include "agent/backend/l4/link_packet.hpp"
#include "agent/poplist/pop_cache.hpp"
#include "agent/runtime/agent_runtime.hpp"
#include "agent/runtime/data_path_tables.hpp"
#include "agent/state/locations.hpp"
#include "agent/state/tunnel_cache.hpp"
#include "agent/views/tunnel_view.hpp"
#include "base/log.hpp"
#include "base/overloaded.hpp"

namespace veskaloom::runtime {

namespace {

// A setting that had no earlier value is logged as an empty string.
std::string was_text(const std::optional<std::string>& previous) { return previous.value_or(""); }

// The result points into the caller's list and must not outlive it; choose_locations is done with
// both of its pointers before it hands the choice to the link manager. An id that is not in the
// list gives null.
const linkmgr::PopTarget* pop_with_id(std::span<const linkmgr::PopTarget> pops, u16 pop_id) {
    for (const linkmgr::PopTarget& pop : pops)
        if (pop.pop_id == pop_id) return &pop;
    return nullptr;
}

// The view refers to text held by the table's record, so on_guard_probe_result copies it into a
// string first. The tunnel's first record decides, and a tunnel without records gives an empty
// view.
std::string_view tunnel_label(const datapath::TunnelTable& table, u64 tunnel_id) {
    for (const proto::EndpointRecord& record : table.endpoints())
        if (record.tunnel_id == tunnel_id) return record.label.view();
    return {};
}

bool has_tunnel(const datapath::TunnelTable& table, u64 tunnel_id) {
    const auto records = table.endpoints();
    return std::any_of(records.begin(), records.end(),
                       [&](const proto::EndpointRecord& record) { return record.tunnel_id == tunnel_id; });
}

}  // namespace

// The caller has already taken `first` from the queue, so it is handled even when nothing else
// waits, and the count starts at 1. After it, try_recv takes what is there without waiting, and
// k_command_batch caps the total so that a long queue cannot hold the runtime's task indefinitely.
// With two more commands waiting and a cap of at least 3, the result is 3.
std::size_t AgentRuntime::handle_command_batch(RuntimeCommand first,
                                               async::Receiver<RuntimeCommand>& waiting) {
    handle_command(std::move(first));
    std::size_t handled = 1;
    while (handled < k_command_batch) {
        std::optional<RuntimeCommand> next = waiting.try_recv();
        if (!next) break;
        handle_command(std::move(*next));
        ++handled;
    }
    return handled;
}

// The time is read once, so the steps of one command work with the same `now`. The command is
// owned here and visited by mutable reference, which lets handlers move buffers and targets out of
// it.
void AgentRuntime::handle_command(RuntimeCommand command) {
    const u64 now = this->now();
    std::visit(
        Overloaded{
            [&](LinkDatagram& datagram) {
                on_link_datagram(now, datagram);
                // The buffer goes back only after the handler has returned, because the handler
                // reads the datagram from it.
                sockets_.give_back(std::move(datagram.data));
            },
            [&](MeasureDatagram& datagram) { on_measure_datagram(now, datagram); },
            [&](StatusQuery& query) { answer_status_query(now, query); },
            [&](LocalServerCheck& check) { on_local_server_check(now, check); },
            [&](GuardProbeResult& result) { on_guard_probe_result(now, result); },
            [&](TargetsResolved& resolved) { on_targets_resolved(now, resolved); },
            [&](PopListFetched& fetched) { on_pop_list_fetched(std::move(fetched)); },
            [&](Snapshot& asked) { (void)asked.reply.send(snapshot(now)); },
            [&](SetLocalTarget& change) { on_set_local_target(now, change); },
            [&](SetProxyProtocol& change) { on_set_proxy_protocol(now, change); },
            [&](ChooseLocations& choice) { (void)choice.reply.send(choose_locations(now, choice.choice)); },
            [&](ServerPlayers& asked) {
                // The log is updated before it is read below, so the answer does not depend on
                // when the last update ran.
                update_player_log(now);
                std::vector<BannedAddress> banned;
                for (const proto::IpRecord& record : installed_servers_.banned)
                    banned.push_back({record.id, record.is_ipv4() ? IpAddress(record.ipv4())
                                                                  : IpAddress(Ipv6Address(record.address))});
                (void)asked.reply.send(player_log_.players_of(asked.server_id, asked.limit, banned));
            },
            [&](Claimed& claimed) { on_claimed(claimed.claim); },
        },
        command.value);
}

// The link manager sees the datagram first, and only an outcome of kind data carries a player
// packet on to the backend.
void AgentRuntime::on_link_datagram(u64 now, const LinkDatagram& datagram) {
    link::LinkContext context = link_context();
    const linkmgr::ReceiveResult result =
        link_manager_.on_datagram(now, context, datagram.socket_id, datagram.data);
    // A datagram tied to a PoP counts as hearing from it whether or not it carried player data.
    if (result.pop_id) pop_heard_ms_[*result.pop_id] = now;
    if (result.outcome.kind == link::LinkReceiveOutcome::Kind::data)
        backend::l4::forward_player_packet(backend(), now, result.pop_id.value_or(0), result.outcome.data);
}

void AgentRuntime::on_measure_datagram(u64 now, const MeasureDatagram& datagram) {
    // Only a PoP of the table answers a probe, and only the round in progress takes its reply;
    // anything else is dropped without a word.
    const auto pops = link_manager_.pops();
    const bool from_pop = std::any_of(pops.begin(), pops.end(), [&](const linkmgr::PopTarget& pop) {
        return pop.endpoint == datagram.source;
    });
    if (from_pop) (void)link_manager_.on_measure_datagram(now, datagram.data);
}

// Both documents are built with the same `now`, so they describe one moment. The reserved 128 is a
// first allocation, not a limit on their size.
void AgentRuntime::answer_status_query(u64 now, StatusQuery& query) const {
    StatusAnswer answer;
    answer.status.reserve(128);
    documents::serialize_status_doc(status(now), answer.status);
    answer.players.reserve(128);
    documents::serialize_players_doc(players_doc(now), answer.players);
    answer.app_page = app_page_;
    (void)query.reply.send(std::move(answer));
}

// The table may have changed between the check and its result. A result for a target other than
// the current one is dropped whole, and one for a tunnel no longer in the table leaves no entry in
// server_checks_ or quality_.
void AgentRuntime::on_local_server_check(u64 now, const LocalServerCheck& check) {
    const datapath::TunnelTable& table = backend().tunnel_table();
    // A tunnel whose target cannot be resolved gives nothing to compare with, so its result goes
    // on to the steps below.
    if (const std::optional<TunnelTarget> target = tunnel_local_target(table, check.tunnel_id);
        target && target->local != check.target)
        return;  // the tunnel has another target by now

    if (has_tunnel(table, check.tunnel_id)) {
        const auto previous = server_checks_.find(check.tunnel_id);
        // The comparison has to come before the assignment below, which overwrites the previous
        // state. A first result or a changed state counts; a repeated one does not.
        if (previous == server_checks_.end() || previous->second.state != check.state)
            link_manager_.forget_tlv_sent();
        server_checks_[check.tunnel_id] = ServerCheck{check.state, check.detail};

        if (check.connected) {
            // Asked before the new sample is stored, because the age of the old one decides.
            if (quality::quality_sample_age_ok(quality_, now, check.tunnel_id) == 0)
                link_manager_.forget_tlv_sent();
            quality::put_player_quality(quality_, check.tunnel_id,
                                        {quality::LocalState::measured, check.connect_us, now});
        } else {
            // The failed connect is held against the server only when the tunnel has a TCP record;
            // a tunnel without one is marked as not measurable. Either way the connect time is
            // stored as 0.
            const quality::LocalState leg = has_tcp_record(table, check.tunnel_id)
                                                ? quality::LocalState::probe_failed
                                                : quality::LocalState::not_measurable;
            quality::put_player_quality(quality_, check.tunnel_id, {leg, 0, now});
        }
    }
    if (check.state == ServerCheckState::unreachable) {
        // New players wait for a fresh probe; the target may have moved (a host name).
        backend().target_guard().forget_target_passes(check.tunnel_id);
        // The minimum can bring the next look-up forward but never delays it. With a retry of 2000
        // ms at time 5000, one due at 10000 moves to 7000, and one due at 6000 stays.
        next_target_resolution_ = std::min(next_target_resolution_, now + k_target_resolution_retry_ms);
    }
}

void AgentRuntime::on_guard_probe_result(u64 now, const GuardProbeResult& result) {
    guard::ProbeResultHandling handling =
        backend().target_guard().record_probe_outcome(now, result.target, result.outcome);
    // Only a result flagged as newly refused raises the warning and the event and aborts the
    // player connections to that server; other results go straight to the packets below.
    if (handling.newly_refused) {
        const std::string label(tunnel_label(backend().tunnel_table(), result.target.tunnel_id));
        VK_WARN(k_log_target,
                "this is a Minecraft Bedrock server, which would give players this computer's address; not "
                "serving it here. Add it as \"Minecraft: Bedrock\" instead",
                {"tunnel", result.target.tunnel_id}, {"local", result.target.local.to_string()});
        push_ui_event(events_, "bedrock_refused", EventLevel::problem,
                      "This is a Minecraft: Bedrock server. Add it as that game",
                      {{"id", std::to_string(result.target.tunnel_id)}, {"name", label}});
        data_path_.close_tcp_to_target(result.target.local);
    }
    // Packets that waited for the probe take the same path as fresh ones in on_link_datagram, in
    // the order listed and each with the PoP id it was stored with.
    for (const guard::WaitingPacket& waiting : handling.packets)
        backend::l4::forward_player_packet(backend(), now, waiting.pop_id, waiting.packet);
}

void AgentRuntime::on_targets_resolved(u64 now, const TargetsResolved& resolved) {
    resolving_targets_ = false;
    // The full interval is set first so that a failed entry in the loop can shorten it. One
    // failure among many is enough to bring the whole next round forward.
    next_target_resolution_ = now + k_target_resolution_ms;
    datapath::TunnelTable& table = backend().tunnel_table();
    for (const TargetResolution& entry : resolved.targets) {
        // A failed look-up leaves the tunnel's setting alone, so an address found earlier stays in
        // use.
        if (!entry.address) {
            next_target_resolution_ = std::min(next_target_resolution_, now + k_target_resolution_retry_ms);
            continue;
        }
        const datapath::LocalSetting* current = table.local_setting(entry.tunnel_id);
        // The setting may have been removed or lost its target while the look-up ran. An unchanged
        // address is skipped as well, so the tunnel's flows are not dropped for nothing.
        if (current == nullptr || !current->target || current->address == entry.address) continue;
        // A changed copy is put back through set_local_setting. The old address is turned into
        // text before it is overwritten, for the log line below.
        datapath::LocalSetting setting = *current;
        const std::string was = setting.address ? setting.address->to_string() : std::string();
        setting.address = entry.address;
        table.set_local_setting(entry.tunnel_id, std::move(setting));
        VK_INFO(k_log_target, fmt::format("local target now resolves to {}", entry.address->to_string()),
                {"tunnel", entry.tunnel_id}, {"was", was});
        const u64 tunnel[] = {entry.tunnel_id};
        // Flows of this tunnel were set up while the old address was in force, so they are
        // forgotten once the table holds the new one, and the server check becomes due at once.
        backend().forget_tunnel_flows(tunnel);
        next_server_check_ = now;
    }
}

void AgentRuntime::on_set_local_target(u64 now, SetLocalTarget& change) {
    datapath::TunnelTable& table = backend().tunnel_table();
    // Taken as text now, because the target itself is moved into the table by the next statement.
    const std::string target = change.target.to_string();
    const std::optional<config::LocalTarget> previous =
        views::set_tunnel_local_target(table, change.tunnel_id, std::move(change.target));
    VK_INFO(k_log_target, fmt::format("local target set to {} from the app", target),
            {"tunnel", change.tunnel_id},
            {"was", was_text(previous ? std::optional(previous->to_string()) : std::nullopt)});
    // A host name without an address yet makes the look-up due at once instead of at the next
    // regular round.
    if (has_unresolved_host(table, change.tunnel_id)) next_target_resolution_ = now;
    // Written after the table has changed, so that the cache holds the new target. The version is
    // that of the installed server list, which this change does not touch.
    state::write_tunnel_cache(paths_, installed_servers_.version, views::build_tunnel_views(table));
    const u64 tunnel[] = {change.tunnel_id};
    backend().forget_tunnel_flows(tunnel);
    next_server_check_ = now;
    link_manager_.forget_tlv_sent();
    (void)change.reply.send(Ack{});
}

// TCP and UDP have separate settings, and the one carried by the command decides which is changed
// and named in the log. The cache is written after the table, as in on_set_local_target, but the
// tunnel's flows are not forgotten here.
void AgentRuntime::on_set_proxy_protocol(u64 now, SetProxyProtocol& change) {
    const std::string_view key = change.setting.is_tcp() ? "proxy_protocol" : "proxy_protocol_udp";
    VK_INFO(k_log_target, fmt::format("{} set to {} from the app", key, change.setting.version()),
            {"tunnel", change.tunnel_id});
    datapath::TunnelTable& table = backend().tunnel_table();
    views::set_tunnel_proxy_choice(table, change.tunnel_id, change.setting);
    state::write_tunnel_cache(paths_, installed_servers_.version, views::build_tunnel_views(table));
    next_server_check_ = now;
    (void)change.reply.send(Ack{});
}

// Checks the whole choice first, then saves it, then applies it. A rejected choice or a failed
// save returns before set_chosen_locations, so the link manager keeps working with the earlier
// choice.
ChooseResult AgentRuntime::choose_locations(u64 now, const PickedLocations& choice) {
    if (!link_manager_.automatic()) return ChooseResult::unknown_location;
    if (choice.kind == PickedLocations::Kind::automatic) {
        if (!state::clear_chosen_locations(paths_)) return ChooseResult::save_failed;
        link_manager_.set_chosen_locations(now, std::nullopt);
        return ChooseResult::done;
    }
    const auto pops = link_manager_.pops();
    const linkmgr::PopTarget* primary = pop_with_id(pops, choice.primary);
    if (!primary) return ChooseResult::unknown_location;
    // The PoP's key is saved rather than the id the app sent.
    state::ChosenLocations chosen{primary->key, std::nullopt};
    if (choice.kind == PickedLocations::Kind::primary_and_backup) {
        const linkmgr::PopTarget* backup = pop_with_id(pops, choice.backup);
        if (!backup) return ChooseResult::unknown_location;
        // An empty site says nothing about the place, so it never counts as a match. Two PoPs with
        // different keys and the same named site are refused, while two with different keys and
        // empty sites are accepted.
        if (backup->key == primary->key || (!primary->site.empty() && backup->site == primary->site))
            return ChooseResult::same_place;
        chosen.backup = backup->key;
    }
    if (!state::save_chosen_locations(paths_, chosen)) return ChooseResult::save_failed;
    VK_INFO(k_log_target, "locations chosen from the app", {"primary", choice.primary},
            {"backup", chosen.backup ? std::to_string(choice.backup) : std::string()});
    link_manager_.set_chosen_locations(now, chosen);
    return ChooseResult::done;
}

void AgentRuntime::on_claimed(const state::ClaimRecord& claim) {
    VK_INFO(k_log_target,
            fmt::format("claimed by {} (agent {}) from the app", claim.account_label, claim.agent_id));
    account_ = claim.account_label;
    claimed_ = true;
    // Warnings gathered at start-up outlive the condition they describe, so those about the
    // missing claim are removed here.
    drop_not_claimed_warnings(warnings_);
    link_manager_.forget_tlv_sent();
}

}  // namespace veskaloom::runtime
