// The tick and the flush: everything the runtime does after a wake-up, each periodic piece
// behind its own next-time field so that a tick with nothing due is cheap.

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "agent/runtime/agent_report.hpp"
#include "agent/runtime/agent_runtime.hpp"
#include "agent/runtime/data_path_tables.hpp"
#include "base/log.hpp"

namespace veskaloom::runtime {

namespace {

// Without a PoP id the field is left out of the log entry altogether.
void log_with_pop(log::Level level, std::string_view message, std::optional<u16> pop) {
    if (pop)
        VK_LOG(level, k_log_target, message, {"pop", *pop});
    else
        VK_LOG(level, k_log_target, message);
}

bool is_up(const link::Link& link) { return link.state == link::LinkState::up; }

history::LinkReading reading_of(const link::Link& link) {
    return history::LinkReading{
        .address = link.pop.endpoint,
        .socket_id = link.socket_id,
        .up = is_up(link),
        .srtt_us = link.srtt,
        .bytes_received = link.counters.data_bytes_received,
        .bytes_sent = link.counters.data_bytes_sent,
        .keepalives_answered = link.keepalives_answered,
        .keepalives_lost = link.keepalives_lost,
    };
}

}  // namespace

// The tick runs on each wake-up, the flush at most once per interval. The next flush counts from
// `now`, not from the time it was due, so a late wake-up is not followed by a burst of flushes.
void AgentRuntime::after_wakeup(u64 now) {
    tick(now);
    if (now < next_flush_) return;
    flush(now);
    next_flush_ = now + k_flush_interval_ms;
}

void AgentRuntime::tick(u64 now) {
    ++ticks_;
    // The order matters: the link manager raises events, and handling them installs new servers
    // and the inner MTU before the data path is polled. The packets that poll produces are then
    // sent in the same tick.
    tick_link_manager(now);
    handle_link_events(now);
    update_state(now);
    ensure_link_sockets();
    playeraddrs::save_player_addresses(player_addresses_file_, backend().player_addresses());
    data_path_.poll(now);
    send_data_path_packets();
    send_agent_report(now);
    step_link_history(now);
    if (now >= next_server_check_) {
        // Events handled above may have set this time to `now` through reconcile_servers, in which
        // case new servers are checked in this very tick.
        next_server_check_ = now + k_server_check_ms;
        check_servers(now);
    }
    // Comes after check_servers, which can queue probe requests in the target guard; those start
    // without waiting for another wake-up.
    start_guard_probes();
    resolve_host_targets(now);
    refresh_pop_list(now);
    ensure_link_sockets();
    if (now >= next_locations_save_) {
        next_locations_save_ = now + k_locations_save_ms;
        refresh_locations();
    }
}

void AgentRuntime::flush(u64 now) {
    data_path_.sweep(now);
    quality::expire_quality_samples(quality_, now);
    if (now >= next_player_log_update_) update_player_log(now);
    // While a write is still running the save time is not moved, so the save is tried again at the
    // next flush and two writes do not overlap.
    if (now >= next_history_save_ && !jobs_.player_history_write_running()) {
        next_history_save_ = now + k_history_save_ms;
        save_player_history();
    }
}

// When the loop has to wake up next. The timers for resolving targets and saving locations are not
// looked at: they are served by the first tick after they fall due, which the idle limit keeps at
// most k_idle_wakeup_ms away.
u64 AgentRuntime::deadline(u64 now) const {
    u64 at = now + k_idle_wakeup_ms;
    for (const link::Link& link : link_manager_.links()) at = std::min(at, link::link_next_wakeup(link, now));
    if (const std::optional<u64> measurement = link_manager_.next_measurement_time())
        at = std::min(at, *measurement);
    at = std::max(at, now);
    at = std::min({at, next_flush_, next_server_check_});

    if (const std::optional<u64> stack = stack_deadline(now, data_path_.schedule(now)))
        at = std::min(at, *stack);
    // Flush and check times may already have passed; the result is raised to `now`, so callers can
    // subtract without wrapping.
    return std::max(at, now);
}

// Turns the stack's delay in µs into a time in ms, rounded down: 2500 µs gives now + 2, and 999 µs
// gives `now`. No delay means the stack sets no deadline.
std::optional<u64> stack_deadline(u64 now, const PollSchedule& schedule) {
    if (!schedule.delay_us) return std::nullopt;
    if (*schedule.delay_us >= 1000) return now + *schedule.delay_us / 1000;
    // A pending connect with nothing else to do would ask for immediate polls again and again;
    // this spaces them out instead of keeping the loop busy.
    if (!schedule.poll_again && !schedule.moved_bytes && schedule.connect_pending)
        return now + k_connect_wait_poll_ms;
    return now;
}

bool AgentRuntime::poll_again(u64 now) const { return data_path_.schedule(now).poll_again; }

void AgentRuntime::after_task_event(u64 now, bool failed_connect) {
    // A failed connect may mean that a host name now points elsewhere, so the next lookup is
    // brought forward. The min keeps a lookup that is due sooner from being put off.
    if (failed_connect)
        next_target_resolution_ = std::min(next_target_resolution_, now + k_target_resolution_retry_ms);
}

link::LinkContext AgentRuntime::link_context() {
    return link::LinkContext{keypair_.private_key, random_, timestamps_, k_agent_version};
}

void AgentRuntime::tick_link_manager(u64 now) {
    link::LinkContext context = link_context();
    link_manager_.tick(now, context);
}

// ---- link events ----

void AgentRuntime::handle_link_events(u64 now) {
    using Event = linkmgr::ManagerEvent;
    for (Event& event : link_manager_.take_events()) {
        std::visit(
            [&](auto& raised) {
                using T = std::decay_t<decltype(raised)>;
                if constexpr (std::is_same_v<T, Event::LinkOpened>) {
                    // A failed open is logged and the link is kept; the tick goes on to
                    // ensure_link_sockets after the events.
                    if (!open_link_socket(raised.socket_id))
                        VK_WARN(k_log_target, "cannot open a socket to the PoP; trying again",
                                {"addr", raised.endpoint.to_string()});
                } else if constexpr (std::is_same_v<T, Event::LinkClosed>) {
                    close_link_socket(raised.socket_id);
                } else if constexpr (std::is_same_v<T, Event::SessionInfo>) {
                    // The new list replaces the PoP's previous one as a whole, so tunnels it no
                    // longer names disappear unless another PoP still reports them.
                    server_lists_[raised.pop_id] = server_list_of(raised.info);
                    reconcile_servers(now);
                } else if constexpr (std::is_same_v<T, Event::ActiveChanged>) {
                    on_active_changed(now, raised.pop_id, raised.epoch);
                } else if constexpr (std::is_same_v<T, Event::Up>) {
                    log_with_pop(log::Level::info, "link up", raised.pop_id);
                } else if constexpr (std::is_same_v<T, Event::Down>) {
                    on_link_down(now, raised.pop_id, raised.outage);
                } else if constexpr (std::is_same_v<T, Event::InnerMtu>) {
                    backend().set_inner_mtu(raised.mtu);
                    VK_INFO(k_log_target, fmt::format("inner MTU {}", raised.mtu));
                } else if constexpr (std::is_same_v<T, Event::Refused>) {
                    on_refused(raised.pop_id, raised.refusal);
                } else if constexpr (std::is_same_v<T, Event::UnsupportedVersion>) {
                    VK_ERROR(
                        k_log_target,
                        fmt::format("the edge no longer supports this agent version ({}); update Veskaloom",
                                    raised.pop_versions.debug_text()));
                } else if constexpr (std::is_same_v<T, Event::ReportPart>) {
                    quality::add_report_part(quality_, now, raised.pop_id, raised.part, backend().flows());
                }
            },
            event.value);
    }
}

// Tells a failover from a first or repeated activation. It is a failover when an earlier active
// PoP is known and the new one is different or absent.
void AgentRuntime::on_active_changed(u64 now, std::optional<u16> pop_id, u64 epoch) {
    if (last_active_pop_ && (!pop_id || *pop_id != *last_active_pop_)) {
        const auto heard = pop_heard_ms_.find(*last_active_pop_);
        // The gap runs from the last time the old PoP was heard: heard at 5000 and now 7300 gives
        // 2300 ms. It is 0 when there is no record of hearing it.
        const u64 gap = heard != pop_heard_ms_.end() && now > heard->second ? now - heard->second : 0;
        const std::string from = location_name(last_active_pop_);
        const std::string to = location_name(pop_id);
        VK_WARN(k_log_target, "failover: active link moved", {"from", from}, {"to", to}, {"gap_ms", gap});
        push_event({"switched_location",
                    EventLevel::warning,
                    fmt::format("Switched from {} to {}", from, to),
                    {{"from", from}, {"to", to}, {"gap_ms", gap}}});
        last_failover_ = LastFailover{gap, last_active_pop_, pop_id, now};
        // Lifts the wait in send_agent_report, so the failover reaches the edge with the next
        // report that can be sent.
        link_manager_.forget_tlv_sent();
    } else if (pop_id) {
        VK_INFO(k_log_target, "active link", {"pop", *pop_id}, {"epoch", epoch});
    } else {
        VK_INFO(k_log_target, "active link", {"epoch", epoch});
    }
    // The last PoP is kept when the active link is lost. After PoP 3 gives way to none, a return
    // to 3 is logged as a plain activation, while a move to 5 is a second failover from 3.
    if (pop_id) last_active_pop_ = pop_id;
}

void AgentRuntime::on_link_down(u64 now, std::optional<u16> pop_id, bool location_lost) {
    log_with_pop(log::Level::warn, "link down", pop_id);
    if (location_lost) {
        const std::string name = location_name(pop_id);
        push_event({"location_lost", EventLevel::warning, "Lost the link to " + name, {{"location", name}}});
    }
    // If the link has left the link manager, its PoP's list drops out of the merge here, and with
    // it the servers no other PoP reports.
    reconcile_servers(now);
}

void AgentRuntime::on_refused(std::optional<u16> pop_id, const link::Refusal& refusal) {
    using Kind = link::Refusal::Kind;
    switch (refusal.kind) {
        case Kind::unknown_agent:
            log_with_pop(
                log::Level::error,
                "the PoP does not know this agent's key. Claim the agent with `veskaloom claim` (or it "
                "was removed from its account)",
                pop_id);
            return;
        case Kind::suspended:
            log_with_pop(log::Level::error, "the account or this agent is suspended; see the dashboard",
                         pop_id);
            return;
        case Kind::draining:
            log_with_pop(log::Level::info, "the PoP is draining; using another", pop_id);
            return;
        // An unsupported version gets the general warning below; the separate UnsupportedVersion
        // event carries the advice to update.
        case Kind::unsupported_version:
        case Kind::other: break;
    }
    log_with_pop(log::Level::warn, fmt::format("the PoP refused the link: {}", refusal.debug_text()), pop_id);
}

// For display, so it yields some text in each case: no id gives "a location", and an id that no
// known PoP has, say 12, gives "location 12".
std::string AgentRuntime::location_name(std::optional<u16> pop_id) const {
    if (!pop_id) return "a location";
    for (const linkmgr::PopTarget& pop : link_manager_.pops())
        if (pop.pop_id == pop_id) return pop.name;
    return fmt::format("location {}", *pop_id);
}

void AgentRuntime::push_event(UiEventText event) {
    push_ui_event(events_, event.kind, event.level, std::move(event.text), std::move(event.data));
}

void AgentRuntime::update_state(u64 now) {
    const AgentState state = derive_agent_state(link_manager_, now);
    // Returning on an unchanged state is what limits the event to one per transition, although
    // this runs on each tick.
    if (state_ == state) return;
    const link::Link* active = link_manager_.active_link();
    const std::string location = location_name(active ? active->pop.id : std::nullopt);
    if (std::optional<UiEventText> event = state_change_event(state_, state, location, claimed_))
        push_event(std::move(*event));
    // Recorded even when the change produces no event, or the next tick would compare with an
    // outdated state.
    state_ = state;
}

// ---- the data path's packets and the agent report ----

void AgentRuntime::send_data_path_packets() {
    // This span looks into the backend's queue, so the queue must not be cleared or added to
    // before the loop below is done.
    const std::span<const backend::l4::OutgoingPacket> packets = backend().out_queue();
    if (packets.empty()) return;
    const auto links = link_manager_.links();
    const auto up_link_of = [&](u16 pop_id) -> const link::Link* {
        for (const link::Link& link : links)
            if (is_up(link) && link.pop.id == pop_id) return &link;
        return nullptr;
    };
    const link::Link* active = link_manager_.active_link();
    const auto first_up = std::find_if(links.begin(), links.end(), is_up);
    // The fallback is the active link if it is up, else the first link that is up. With none,
    // packets are skipped and then discarded with the queue rather than kept for later.
    const link::Link* fallback = active && is_up(*active)  ? active
                                 : first_up != links.end() ? &*first_up
                                                           : nullptr;

    // Each run of one link's datagrams leaves together, at most k_send_batch a call.
    u64 run_link = 0;
    outgoing_.clear();
    const auto send_run = [&] {
        if (!outgoing_.empty()) send_on_link(run_link, outgoing_);
        outgoing_.clear();
    };
    for (const backend::l4::OutgoingPacket& packet : packets) {
        // A pop_id of 0 states no preference. A packet for a PoP whose link is not up goes out on
        // the fallback instead of being dropped.
        const link::Link* chosen = packet.pop_id != 0 ? up_link_of(packet.pop_id) : nullptr;
        if (!chosen) chosen = fallback;
        if (!chosen) continue;
        link::Link* link = link_manager_.find_link(chosen->socket_id);
        // Must run before the slot is computed, because the slot's index is the size of the run: a
        // full batch would otherwise index one slot too far. Packets for links A, A, B, A leave as
        // three runs, which keeps their order. Slots are reused from 0 after a run, so
        // send_on_link must be finished with the bytes when it returns.
        if (link->socket_id != run_link || outgoing_.size() == k_send_batch) send_run();
        const MutableByteView slot =
            MutableByteView(send_buffers_).subspan(outgoing_.size() * k_send_buffer_size, k_send_buffer_size);
        const std::optional<std::size_t> sealed = link::link_seal_data(*link, packet.packet, slot);
        // A packet that cannot be sealed or has no socket is skipped without joining the run, so
        // its slot is used again by the next packet.
        if (!sealed || !sockets_.has_link_socket(link->socket_id)) continue;
        run_link = link->socket_id;
        outgoing_.push_back(slot.first(*sealed));
    }
    send_run();
    // The packets' buffers stay the data path's, written again after the clear.
    backend().clear_out_queue();
}

void AgentRuntime::send_agent_report(u64 now) {
    const link::Link* active = link_manager_.active_link();
    // Without an active link that is up nothing is sent and no time is recorded, so the report
    // goes out on the first tick with such a link.
    if (!active || !is_up(*active)) return;
    if (const std::optional<u64> sent = link_manager_.last_tlv_sent();
        sent && now < *sent + k_agent_report_ms)
        return;
    std::map<u64, proto::TlvRecord> tunnels;
    // The state travels as its number, so changing the values of ServerCheckState changes what the
    // edge reads.
    for (const auto& [tunnel_id, check] : server_checks_)
        tunnels[tunnel_id] = {tunnel_id, static_cast<u8>(check.state),
                              quality::quality_sample_age_ok(quality_, now, tunnel_id)};
    // The age is in milliseconds here, unlike the status document, which shows the same failover
    // in seconds.
    std::optional<ReportedFailover> failover;
    if (last_failover_)
        failover = ReportedFailover{last_failover_->from_pop, last_failover_->to_pop, last_failover_->gap_ms,
                                    now > last_failover_->at ? now - last_failover_->at : 0};
    const AgentReport report = build_agent_report(k_agent_version, os_text_, tunnels, failover);
    link_manager_.send_tlv_message(now, report.tlv_list());
}

void AgentRuntime::step_link_history(u64 now) {
    if (!history::history_step_due(link_history_, now)) return;
    // Links that are not up are included too, with `up` false, so the history learns of outages.
    std::vector<history::LinkReading> readings;
    for (const link::Link& link : link_manager_.links()) readings.push_back(reading_of(link));
    history::advance_history(link_history_, now, readings);
}

// ---- background work ----

void AgentRuntime::check_servers(u64 now) {
    const datapath::TunnelTable& table = backend().tunnel_table();
    std::vector<UdpPortCheck> udp_checks;
    // A tunnel can have several records; this set keeps it to one check per round.
    std::set<u64> seen;
    for (const proto::EndpointRecord& record : table.endpoints()) {
        if (!seen.insert(record.tunnel_id).second || !has_pool_address(table, record)) continue;
        const std::optional<TunnelTarget> target = tunnel_local_target(table, record.tunnel_id);
        // One TCP record is enough to have the tunnel timed by a TCP connect. Tunnels with UDP
        // alone go to the port check, which gives no connect time, so their local quality is
        // stored as not measurable.
        if (has_tcp_record(table, record.tunnel_id)) {
            if (target) jobs_.time_local_target_connect(record.tunnel_id, target->local, target->proxy);
            continue;
        }
        quality::put_player_quality(quality_, record.tunnel_id,
                                    {quality::LocalState::not_measurable, 0, now});
        if (target)
            udp_checks.push_back({record.tunnel_id, target->local});
        else
            server_checks_[record.tunnel_id] = ServerCheck{};
    }
    if (!udp_checks.empty()) jobs_.check_local_ports(std::move(udp_checks));

    check_local_ipv4();

    // This pass goes record by record, not tunnel by tunnel, because each record is resolved to a
    // target of its own. It follows check_local_ipv4 so that it works on a table with the current
    // local address.
    for (const proto::EndpointRecord& record : table.endpoints()) {
        if (!has_pool_address(table, record)) continue;
        const datapath::Resolution resolution = resolve_record_target(table, record);
        if (resolution && resolution->guarded)
            backend().target_guard().check_target_guard(
                now, guard::GuardTarget{record.tunnel_id, resolution->local, resolution->proxy});
    }
}

void AgentRuntime::check_local_ipv4() {
    const std::optional<Ipv4Address> address = sockets_.local_ipv4();
    // Stopping here on an unchanged address matters: the steps below forget the flows of all UDP
    // tunnels, which must not happen on each check.
    if (address == local_ipv4_) return;
    local_ipv4_ = address;
    backend().tunnel_table().set_local_ipv4(address);
    // A tunnel with several UDP records appears here more than once. TCP tunnels are not
    // collected, so this leaves them alone unless they have a UDP record too.
    std::vector<u64> udp_tunnels;
    for (const proto::EndpointRecord& record : backend().tunnel_table().endpoints())
        if (record.protocol == proto::k_ip_protocol_udp) udp_tunnels.push_back(record.tunnel_id);
    backend().forget_tunnel_flows(udp_tunnels);
}

void AgentRuntime::start_guard_probes() {
    for (guard::GuardTarget& target : backend().target_guard().take_probe_requests())
        jobs_.run_guard_probe(std::move(target));
}

void AgentRuntime::resolve_host_targets(u64 now) {
    // While a lookup is running the time is not moved, so a lookup that fell due meanwhile starts
    // on the first tick after the flag is cleared.
    if (now < next_target_resolution_ || resolving_targets_) return;
    // Set before the list is looked at, so an agent without host names goes through its records
    // once per interval and not on each tick.
    next_target_resolution_ = now + k_target_resolution_ms;
    std::vector<TargetToResolve> names = host_name_targets(backend().tunnel_table());
    if (names.empty()) return;
    resolving_targets_ = true;
    jobs_.resolve_local_targets(std::move(names));
}

// ---- the player log ----

void AgentRuntime::update_player_log(u64 now) {
    // The log gets both the runtime's time and the Unix time in seconds; the interval is measured
    // on the former, so a change of the system clock does not disturb it.
    next_player_log_update_ = now + k_player_log_update_ms;
    player_log_.update(now, unix_secs(), player_flows(backend().flows()));
}

// Returns false and starts no job when the log has nothing to encode. It does not look for a
// running write itself: flush does that before calling, and another caller would have to as well.
bool AgentRuntime::save_player_history() {
    std::optional<std::string> text = player_log_.encode();
    if (!text) return false;
    jobs_.write_player_history(paths_.state_dir / "player-history.txt", std::move(*text));
    return true;
}

}  // namespace veskaloom::runtime
