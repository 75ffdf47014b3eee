/*
 * Runs a real AgentRuntime against simulated PoPs on a hand-driven clock. What either side sends
 * waits in `network.sent` or a PoP's outbox until carry_sent turns it into a flight keyed by
 * arrival time. deliver_due later hands each due flight to its PoP or, as a command, to the
 * runtime. The run functions repeat one order: advance the clock, deliver, let the runtime work,
 * carry what was sent.
 */
#include "agent/runtime/runtime_world.hpp"

#include <algorithm>

namespace veskaloom::runtime::test {

namespace {

// One below the first link port, so a link's address cannot be mistaken for the measurement
// socket's; carry_sent tells them apart by this port alone.
constexpr u16 k_measure_port = 39999;

edgesim::PeerAddress agent_address(std::optional<u64> link_id) {
    return {{10, 0, 0, 1}, static_cast<u16>(link_id ? 40000 + *link_id : k_measure_port)};
}

}  // namespace

Result<PopSockets::Opened> VirtualNetwork::open_link_socket(u64 link_id, Ipv4Endpoint pop) {
    // Returns before either map is touched, so a refused open leaves no socket behind and is not
    // counted.
    if (opens_fail) return Error("Network is unreachable", ErrorKind::other);
    links[link_id] = pop;
    ++opens[link_id];
    return Opened{buffer_warning};
}

PopSockets::SendOutcome VirtualNetwork::send_on_link(u64 link_id, ByteView datagram) {
    // Each send uses up one queued failure, oldest first, before the link is even looked up. A
    // failed datagram is not recorded, so no PoP sees it.
    if (!next_send_failures.empty()) {
        const SendOutcome failure = next_send_failures.front();
        next_send_failures.erase(next_send_failures.begin());
        return failure;
    }
    const auto link = links.find(link_id);
    if (link == links.end()) return SendOutcome::failed;
    // The view is only borrowed, so the bytes are copied to outlive the call. The destination is
    // the endpoint given when the socket was opened.
    sent.push_back({link_id, link->second, ByteBuffer(datagram.begin(), datagram.end())});
    return SendOutcome::sent;
}

void VirtualNetwork::send_measurement(Ipv4Endpoint to, ByteView datagram) {
    sent.push_back({std::nullopt, to, ByteBuffer(datagram.begin(), datagram.end())});
}

RuntimeWorld::RuntimeWorld(WorldOptions options) {
    paths_ = {dir_ / "agent.toml", dir_ / "state", dir_ / "run"};
    std::filesystem::create_directories(paths_.state_dir);

    std::vector<linkmgr::PopTarget> targets;
    for (std::size_t i = 0; i < options.pops; ++i) {
        edgesim::PopConfig config;
        config.pop_id = pop_id(i);
        config.timing = options.timing;
        (void)pop_random_.fill(config.private_key.view());  // a seeded source never fails
        WorldPop pop;
        pop.peer = std::make_unique<edgesim::PopPeer>(std::move(config), pop_random_);
        pop.peer->set_tunnels(options.tunnels);
        pop.target.name = "PoP " + std::to_string(pop_id(i));
        pop.target.site = i < options.sites.size() ? options.sites[i] : "site" + std::to_string(i);
        pop.target.key = pop.peer->public_key();
        pop.target.pop_id = pop_id(i);
        pop.target.endpoint = {{192, 0, 2, static_cast<u8>(i + 1)}, linkmgr::k_default_pop_port};
        targets.push_back(pop.target);
        pops_.push_back(std::move(pop));
    }

    identity::AgentKeypair keypair = identity::generate_keypair(random_).release_value();
    RuntimeSetup setup{
        .link_manager = linkmgr::LinkManager(options.automatic, std::move(targets), 0, clock),
        .config = config::default_config(),
        .paths = paths_,
        .keypair = std::move(keypair),
        .last_links = {},
        .pop_list_keys = {},
        .warnings = std::move(options.warnings),
        .pop_list = std::nullopt,
        .account = options.claimed ? std::optional<std::string>("tester") : std::nullopt,
        .claimed = options.claimed,
        .player_log = PlayerLog(),
        .player_addresses_file = {paths_.state_dir / playeraddrs::k_player_addresses_file},
    };
    RuntimeParts parts{data_path,       network, jobs,
                       random_,         clock,   clock.monotonic_ms(),
                       new_event_log(), 4242,    "linux 6.1.0-test"};
    runtime_ = std::make_unique<AgentRuntime>(std::move(setup), std::move(parts));
    // now() asks the runtime for the time, so it works only once `runtime_` is set. The first tick
    // may already send, hence the carry_sent after it.
    runtime_->tick(now());
    carry_sent();
}

void RuntimeWorld::run_for(u64 ms, u64 step_ms) {
    // The last step is cut to what is left: 12 ms in steps of 5 runs as 5, 5 and 2. A step of zero
    // would never reach the end.
    const u64 end = now() + ms;
    while (now() < end) step(std::min(step_ms, end - now()));
}

u64 RuntimeWorld::run_as_woken(u64 ms) {
    const u64 end = now() + ms;
    u64 wakeups = 0;
    for (;;) {
        const u64 deadline = runtime_->deadline(now());
        // Flights are ordered by arrival time, so the first one is the next arrival.
        const u64 next = in_flight_.empty() ? deadline : std::min(deadline, in_flight_.begin()->first);
        if (next > end) break;
        clock.advance(next - now());
        // Datagrams on their way to a PoP do not wake the agent; those arriving do.
        const bool woken = deliver_due() > 0 || now() >= deadline;
        // deliver_due stands on the left of the `||` above so that it runs in every round; behind
        // the deadline check it would be skipped whenever the deadline had come.
        if (woken) {
            runtime_->after_wakeup(now());
            ++wakeups;
        }
        carry_sent();
    }
    // Nothing more is due by `end`, so the remaining time passes without a wake-up.
    clock.advance(end - now());
    return wakeups;
}

bool RuntimeWorld::serve(u64 limit_ms) {
    return run_until([&] { return runtime_->state() == AgentState::serving; }, limit_ms);
}

void RuntimeWorld::step(u64 step_ms) {
    clock.advance(step_ms);
    deliver_due();
    runtime_->after_wakeup(now());
    carry_sent();
}

std::size_t RuntimeWorld::deliver_due() {
    std::size_t arrived = 0;
    // Answers queued while this loop runs are due k_network_delay_ms after now(), so they wait for
    // a later call and the loop ends.
    while (!in_flight_.empty() && in_flight_.begin()->first <= now()) {
        Flight flight = std::move(in_flight_.begin()->second);
        // Taken out before it is handled, since handling leads to carry_sent, which adds to the
        // same map.
        in_flight_.erase(in_flight_.begin());
        if (!flight.to_agent) {
            pops_[flight.pop].peer->receive(now(), agent_address(flight.link_id), flight.bytes);
        } else if (flight.link_id) {
            // A socket closed meanwhile takes nothing any more.
            if (network.has_link_socket(*flight.link_id)) {
                runtime_->handle_command(LinkDatagram{std::move(flight.bytes), *flight.link_id});
                ++arrived;
            }
        } else {
            ++arrived;
            const linkmgr::PopTarget& from = pops_[flight.pop].target;
            runtime_->handle_command(MeasureDatagram{std::move(flight.bytes), from.endpoint});
        }
        carry_sent();
    }
    return arrived;
}

void RuntimeWorld::carry_sent() {
    // The exchange leaves `network.sent` empty, so no datagram is carried twice.
    for (VirtualNetwork::Sent& sent : std::exchange(network.sent, {})) {
        const std::optional<std::size_t> pop = pop_at(sent.to);
        // Silence is checked on departure only: a datagram already in flight when a PoP falls
        // silent still arrives.
        if (!pop || pops_[*pop].silent) continue;
        in_flight_.emplace(now() + k_network_delay_ms,
                           Flight{false, *pop, sent.link_id, std::move(sent.bytes)});
    }
    for (std::size_t i = 0; i < pops_.size(); ++i) {
        // A silent PoP's outbox is emptied too, so its old datagrams do not burst out once it
        // speaks again.
        for (edgesim::Datagram& datagram : pops_[i].peer->take_outbox()) {
            if (pops_[i].silent) continue;
            std::optional<u64> link_id;
            if (datagram.to.port != k_measure_port) link_id = datagram.to.port - 40000u;
            in_flight_.emplace(now() + k_network_delay_ms,
                               Flight{true, i, link_id, std::move(datagram.bytes)});
        }
    }
}

std::optional<std::size_t> RuntimeWorld::active_pop() const {
    const link::Link* active = runtime_->link_manager().active_link();
    if (!active) return std::nullopt;
    return pop_at(active->pop.endpoint);
}

std::optional<std::size_t> RuntimeWorld::pop_at(Ipv4Endpoint address) const {
    for (std::size_t i = 0; i < pops_.size(); ++i) {
        if (pops_[i].target.endpoint == address) return i;
    }
    return std::nullopt;
}

std::vector<std::string> RuntimeWorld::event_lines() const {
    std::vector<std::string> lines;
    for (const UiEvent& event : events_after(runtime_->events(), 0, k_event_log_capacity).events)
        lines.push_back(std::string(event.kind.word()) + " " + std::string(event_level_word(event.level)) +
                        " " + event.text);
    return lines;
}

}  // namespace veskaloom::runtime::test
