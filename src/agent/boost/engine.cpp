/*
 * Carries captured packets from the adapter into the data path and the data path's output back
 * into the adapter. A new flow passes through lookups_ and then, at once or when
 * apply_endpoint_lookup() runs, through forward_to_l4(), which turns the lookup's answer into a
 * target. Probes and lookups are only queued in outbox_, for the loop to take. A step is
 * begin_step(), then adapter_made() if that returned true, then end_step(), which works with the
 * wanted_ set that begin_step() computed. The engine's own maps and counters have no locks, so its
 * calls must not overlap.
 */
#include "agent/boost/engine.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <variant>

#include "agent/boost/way_measurement.hpp"
#include "agent/state/boost.hpp"
#include "base/log.hpp"
#include "base/log_targets.hpp"
#include "base/overloaded.hpp"
#include "netstack/packet/ipv4.hpp"
#include "platform/tcp_listener.hpp"

namespace veskaloom::boost {

namespace {

using backend::l4::Admission;
using datapath::FlowKey;

// The text of the failure when the adapter disappears under the engine.
constexpr std::string_view k_adapter_removed = "Linux or another program removed the network adapter";

// A SYN without ACK is the first segment of a connection; a SYN with ACK is the answer to one and
// does not count.
bool opens_tcp_connection(ByteView packet) {
    const packet::Ipv4Parse parsed = packet::parse_ipv4_packet(packet);
    return parsed && parsed->has_tcp_flag(packet::tcp_flag::syn) &&
           !parsed->has_tcp_flag(packet::tcp_flag::ack);
}

// The pointer leads into the table, so the caller must keep the table's snapshot alive while using
// it. Null when no list is loaded.
const poplist::PopList* list_of(const PopTable& table) { return table.list ? &table.list->list : nullptr; }

}  // namespace

backend::l4::L4Limits boost_data_path_limits(const BoostSettings& settings,
                                             std::shared_ptr<const std::atomic<u32>> interface_index) {
    backend::l4::L4Limits limits;
    limits.max_udp_flows_per_tunnel = 1024;
    limits.max_tcp_per_tunnel = 512;
    limits.tcp_buffer_budget = settings.tcp_buffer_budget;
    limits.max_tcp_per_player = 512;
    // The engine's own connections toward the edge leave around the adapter.
    limits.unicast_interface = std::move(interface_index);
    limits.player_addresses = false;
    return limits;
}

// Members are initialized in the order the class declares them, so settings_ is already filled
// when tracker_ reads it; parts.settings has been moved from by then and must not be used.
BoostEngine::BoostEngine(EngineParts parts, RandomSource& random)
    : settings_(std::move(parts.settings)),
      prober_(std::move(parts.prober)),
      data_path_(std::move(parts.data_path)),
      front_(parts.front),
      front_peers_(std::move(parts.front_peers)),
      status_(std::move(parts.status)),
      random_(random),
      tracker_(PopListSources{settings_.paths.state_dir, settings_.pop_list_file, settings_.trusted_keys}),
      tracked_(0, datapath::FlowKeyHash(parts.seed)) {}

// ---- Events ---------------------------------------------------------------------------------

void BoostEngine::handle_adapter_packet(u64 now, AdapterPacket packet) {
    const ByteView bytes = packet.bytes();
    if (is_icmp(bytes)) {
        answer_echo(now, bytes);
        return;
    }
    // A packet that cannot be classified, or whose destination is not among the current routes, is
    // dropped here without a reply.
    const auto key = data_path_->classify_player_packet(bytes);
    if (!key) return;
    if (!routing_.routes.contains(key->public_ip)) return;
    // These packets need no lookup. With boost off, new flows still pass to their own destination
    // for as long as the route exists. A known flow keeps the target it was opened with, and a TCP
    // segment that does not open a connection has nothing to look up. A repeated SYN whose first
    // copy is still held is not yet a flow, so it goes to admit() again.
    if (!on_ || data_path_->flows().contains(*key) ||
        check_flow_against_ways(*prober_, key->protocol, key->public_endpoint()) ||
        (key->protocol == packet::protocol_tcp && !opens_tcp_connection(bytes))) {
        forward_to_l4(now, bytes, *key, nullptr);
        return;
    }

    const LookupKey endpoint{key->protocol, key->public_ip, key->public_port};
    const LookupTable::Admission admission = lookups_.admit(now, endpoint, packet);
    if (admission.start_lookup) outbox_.lookups.push_back(endpoint);
    // `bytes` looks into `packet`, which admit() moves away when it holds it. Only the two cases
    // in which the packet stayed here may use the view.
    switch (admission.action) {
        case LookupTable::Action::direct: forward_to_l4(now, bytes, *key, nullptr); break;
        case LookupTable::Action::forward:
            forward_to_l4(now, bytes, *key, &admission.answer);
            hasten_pop_measurement(tracker_);
            break;
        case LookupTable::Action::hold:
        case LookupTable::Action::drop: break;
    }
}

void BoostEngine::apply_endpoint_lookup(u64 now, const LookupReply& reply) {
    std::optional<LookupTable::Applied> applied = lookups_.apply(reply);
    if (!applied) return;
    // The packets go on in arrival order, so the first one opens the flow and the later ones find
    // it there. Only the packets were kept, so each is classified anew to get its key. After a
    // timeout the answer passed on is the one the entry already had.
    for (const AdapterPacket& held : applied->held) {
        const auto key = data_path_->classify_player_packet(held.bytes());
        if (!key) continue;
        forward_to_l4(now, held.bytes(), *key, &applied->answer);
        hasten_pop_measurement(tracker_);
    }
}

void BoostEngine::handle_pop_datagram(u64 now, ByteView datagram) {
    const OfferedDatagram offered = offer_pop_datagram(tracker_, now, datagram);
    // The tracker sees each datagram first; only a pong that it does not count as its own can
    // belong to a captured ping.
    if (offered.kind != PopDatagram::other_pong) return;
    const auto echo = pending_echoes_.find(offered.token);
    if (echo == pending_echoes_.end()) return;
    if (routing_.session) (void)routing_.session->send(echo->second.reply);
    // Erased even when there is no adapter to write to, so a second answer with the same token
    // finds nothing and the PC gets no duplicate reply.
    pending_echoes_.erase(echo);
}

void BoostEngine::handle_l4_event(u64 now, backend::l4::L4TaskEvent event) {
    std::visit(
        Overloaded{
            [&](backend::l4::ConnectResult& result) {
                // The front lets in only what the data path hands over: it learns the
                // connection's port before the PROXY header can reach it.
                const backend::l4::TcpConnection* connection =
                    data_path_->tcp_connections().find(result.connection_id);
                // The connection may have ended while its connect was running, so it can be absent
                // from the data path. Only connections aimed at the front are announced to it.
                if (result.stream && connection != nullptr && connection->target.local == front_) {
                    if (const Result<Ipv4Endpoint> local = platform::local_endpoint(result.stream->get()))
                        front_peers_->expect(local->port, result.connection_id);
                }
                // This comes last because it moves the result away, and with it the stream whose
                // local port is read above.
                data_path_->finish_game_server_connect(now, std::move(result));
            },
            [&](backend::l4::UdpDatagram& datagram) {
                data_path_->forward_udp_reply(now, std::move(datagram));
            },
        },
        event);
}

void BoostEngine::adapter_gone(u64 now) { fail_boost_routing(routing_, now, k_adapter_removed); }

// The public endpoint stays the packet's own destination; only `local`, where the data path really
// connects, depends on the answer. A found way replaces the address and keeps the port, so a flow
// to port 27015 enters at the way's entry address on port 27015. With no answer, an empty one, or
// a shared port on UDP, the flow goes to its own destination.
Admission BoostEngine::forward_to_l4(u64 now, ByteView packet, const FlowKey& key,
                                     const LookupAnswer* answer) {
    datapath::ResolvedTarget target;
    target.udp_idle_ms = k_captured_udp_idle_ms;
    target.public_endpoint = key.public_endpoint();
    target.local = key.public_endpoint();
    const FoundWay* way = answer != nullptr ? std::get_if<FoundWay>(answer) : nullptr;
    if (answer != nullptr && std::holds_alternative<SharedPort>(*answer) &&
        key.protocol == packet::protocol_tcp) {
        // The header tells the front where the connection was going.
        target.local = front_;
        target.proxy = config::ProxyProtocol::v2;
    } else if (way != nullptr) {
        target.local = {way->entry_address, key.public_port};
    }

    // Read before accept_player_packet(), which may create the flow; afterwards a new flow could
    // not be told from an old one.
    const bool existed = data_path_->flows().contains(key);
    bytes_up_ += packet.size();
    const Admission admitted = data_path_->accept_player_packet(now, 0, packet, key, target);
    if (existed || admitted || way == nullptr) return admitted;
    log_way_taken(log::k_boost_engine_target,
                  fmt::format("a connection to {} enters at {}", key.public_endpoint().to_string(),
                              way->entry_address.to_string()),
                  *way);
    // An entry can still be here from an earlier flow with the same key, since ended ones are
    // removed only in end_step(); it must be replaced, or the old start time and way would remain.
    tracked_.insert_or_assign(key, TrackedFlow{now, *way});
    return admitted;
}

void BoostEngine::answer_echo(u64 now, ByteView request) {
    std::optional<ByteBuffer> reply = build_echo_reply(request);
    if (!reply) return;
    const std::shared_ptr<const PopTable> table = snapshot_ways(*prober_);
    // Bytes 16 to 19 are the destination address. They can be read because build_echo_reply() has
    // already parsed the IPv4 header. `table` must outlive `pop`, which refers into the list.
    const std::optional<PopByAddress> pop =
        find_pop_by_address(list_of(*table), Ipv4Address(load_be32(&request[16])));
    // A ping to an address of no listed PoP, or beyond the 64 that may wait, gets no reply, which
    // the PC sees as a loss.
    if (!pop || pending_echoes_.size() >= k_max_pending_echoes) return;
    std::optional<PopProbe> probe = make_ping_probe(tracker_, pop->pop->id, random_);
    if (!probe) return;
    // The reply goes out when the PoP answers, so the PC sees the round trip to that PoP.
    pending_echoes_.insert_or_assign(probe->token, PendingEcho{std::move(*reply), now});
    outbox_.probes.push_back(std::move(*probe));
}

// ---- Every pass ----------------------------------------------------------------------------

void BoostEngine::poll_data_path(u64 now) {
    data_path_->poll(now);
    for (const backend::l4::OutgoingPacket& outgoing : data_path_->out_queue()) {
        bytes_down_ += outgoing.packet.size();
        if (routing_.session) (void)routing_.session->send(outgoing.packet);
    }
    // The queue is cleared whether or not an adapter took the packets; otherwise the next pass
    // would send and count them again.
    data_path_->clear_out_queue();
}

void BoostEngine::run_pop_measurement(u64 now) {
    // The qualifier is needed: without it the name would find this method instead of the free
    // function.
    MeasurementStep step = boost::run_pop_measurement(tracker_, *prober_, now, on_, random_);
    for (PopProbe& probe : step.probes) outbox_.probes.push_back(std::move(probe));
    // Stored answers rest on the PoPs measured before. Lookups in flight stay, because packets may
    // be waiting in them for apply().
    if (step.measured_set_changed) lookups_.forget_idle();
}

void BoostEngine::sweep(u64 now) {
    if (now < next_sweep_) return;
    data_path_->sweep(now);
    // An echo sent at 1000 is dropped by the first sweep at or after 5000.
    std::erase_if(pending_echoes_,
                  [&](const auto& echo) { return now - echo.second.sent >= k_echo_lifetime_ms; });
    // Drops the front's expectations for connections that the data path no longer has, so a port
    // used again later is not tied to an old connection.
    front_peers_->keep_if(
        [&](u64 connection) { return data_path_->tcp_connections().find(connection) != nullptr; });
    next_sweep_ = now + k_sweep_interval_ms;
}

u64 BoostEngine::next_deadline(u64 now) const {
    u64 deadline = std::min(next_step_, next_sweep_);
    const backend::l4::PollDelay delay = data_path_->next_poll_delay(now);
    if (delay.delay_us) {
        u64 term = now;
        // Whole milliseconds are rounded down: 2500 us gives now + 2, and the remaining 500 us
        // then count as due at once. The exception is a data path that moved nothing, asks for no
        // further poll and only waits for a connect: it gets 10 ms, since returning `now` each
        // time would keep the loop spinning.
        if (*delay.delay_us >= 1000)
            term = now + *delay.delay_us / 1000;
        else if (!data_path_->poll_again() && !data_path_->moved_bytes() && delay.connect_pending)
            term = now + 10;
        deadline = std::min(deadline, term);
    }
    if (const std::optional<u64> measurement = measurement_deadline(tracker_))
        deadline = std::min(deadline, *measurement);
    // A step or sweep that is overdue would give a time in the past, so the result is raised to
    // now.
    return std::max(deadline, now);
}

// ---- The step --------------------------------------------------------------------------------

bool BoostEngine::begin_step(u64 now) {
    const bool choice = state::load_boost_choice(settings_.paths);
    if (choice != on_) {
        VK_INFO(log::k_boost_engine_target, fmt::format("boost routing is {}", choice ? "on" : "off"));
        on_ = choice;
        // A change of the choice cancels the wait after an earlier failure, so switching boost on
        // tries the adapter in this same step.
        routing_.adapter_retry_at = 0;
    }
    reload_pop_list(tracker_, *prober_);
    // Answers and measurements belong to the network they were made on, so both are renewed after
    // a change.
    if (check_network_change(*prober_)) {
        lookups_.forget_idle();
        tracker_.next_measurement = 0;
    }
    // Switching off empties the set, which leads end_step() to withdraw the routes no flow uses.
    // The snapshot lives until the end of this statement, long enough for the list pointer taken
    // from it.
    wanted_ = on_ ? pop_addresses(list_of(*snapshot_ways(*prober_))) : AddressSet{};
    return !wanted_.empty() && !routing_.session && now >= routing_.adapter_retry_at;
}

void BoostEngine::adapter_made(u64 now, Result<std::unique_ptr<AdapterSession>> made) {
    if (!made) {
        fail_boost_routing(routing_, now,
                           fmt::format("cannot make the network adapter: {}", made.error().to_string()));
        return;
    }
    routing_.session = made.release_value();
    // An earlier error stays in the status until an adapter has really been made.
    routing_.error_text.reset();
}

void BoostEngine::end_step(u64 now) {
    sync_boost_routes(routing_, wanted_, addresses_in_use());
    // After boost is switched off the adapter stays while live flows still use a route.
    if (wanted_.empty() && routing_.routes.empty()) close_adapter();
    // Ended flows go first, so that the way picked below belongs to a flow that is still alive.
    std::erase_if(tracked_, [&](const auto& flow) { return !data_path_->flows().contains(flow.first); });

    std::optional<FoundWay> latest;
    u64 latest_start = 0;
    for (const auto& [key, flow] : tracked_) {
        // Keeps the way of the flow that started last: of starts 500, 900 and 700 the one at 900
        // wins. The map has no order, so between equal starts either may be chosen.
        if (latest && flow.started < latest_start) continue;
        latest = flow.way;
        latest_start = flow.started;
    }
    const SweepState state{on_, adapter_open(), bytes_down_, bytes_up_};
    if (std::optional<PopProbe> probe = sweep_ping_probes(tracker_, *prober_, latest, now, state, random_))
        outbox_.probes.push_back(std::move(*probe));

    const std::shared_ptr<const PopTable> table = snapshot_ways(*prober_);
    status_.send_if_changed(
        build_boost_status({on_, adapter_open(), routing_.error_text, *table, tracker_.way_track}));
    // Counted from this step's own time and not from when it was due, so a late step does not
    // cause several in a row.
    next_step_ = now + k_step_interval_ms;
}

// Covers every flow of the data path, not just the tracked ones, because flows without a found way
// need their route as well.
AddressSet BoostEngine::addresses_in_use() const {
    AddressSet in_use;
    for (const auto& [key, flow] : data_path_->flows()) in_use.insert(key.public_ip);
    return in_use;
}

// ---- Shutdown -------------------------------------------------------------------------------

void BoostEngine::close_adapter() {
    routing_.session.reset();
    routing_.routes.clear();
}

// Must be the last call: on_ and the flows are left as they are, so a later step could ask for a
// new adapter and overwrite the status.
void BoostEngine::stop() {
    close_adapter();
    status_.send_replace(state::BoostStatus{});
}

}  // namespace veskaloom::boost
