/*
 * Runs a LinkManager against simulated PoP peers in virtual time, with a multimap keyed by arrival
 * time as the network between them. Each step moves the clocks, delivers what is due, ticks the
 * manager, then queues what either side wants to send. Datagrams to a PoP take its up delay; those
 * to the agent take its down delay and pass through its impairment. LinkOpened events tie socket
 * ids to PoPs, so events have to be drained before the link outbox that looks those ids up.
 */
#include "scenario.hpp"

#include <algorithm>

namespace veskaloom::linkmgr::test {

namespace {

constexpr u16 k_first_pop_id = 101;

// The port carries the socket id to the PoP and back: socket 3 sends from port 40003, and
// send_queued subtracts 40000 from a reply's destination port. The cast to u16 keeps this
// reversible for ids up to 25535.
edgesim::PeerAddress agent_address(std::optional<u64> socket_id) {
    // One port per link socket, one for the measurement socket.
    return {{10, 0, 0, 1}, static_cast<u16>(socket_id ? 40000 + *socket_id : 39999)};
}

}  // namespace

// The PoPs draw from a random source of their own, so adding a PoP does not shift the bytes the
// agent side draws.
Scenario::Scenario(std::vector<PopSpec> specs, bool automatic)
    : random_(1), pop_random_(2), context_{agent_key_, random_, timestamps_, "test agent"} {
    EXPECT_TRUE(random_.fill(agent_key_.view()));
    for (std::size_t i = 0; i < specs.size(); ++i) {
        edgesim::PopConfig config;
        config.pop_id = static_cast<u16>(k_first_pop_id + i);
        EXPECT_TRUE(pop_random_.fill(config.private_key.view()));
        SimPop pop;
        pop.peer = std::make_unique<edgesim::PopPeer>(std::move(config), pop_random_);
        pop.target.name = "pop" + std::to_string(i);
        pop.target.site = specs[i].site;
        pop.target.key = pop.peer->public_key();
        pop.target.pop_id = static_cast<u16>(k_first_pop_id + i);
        pop.target.endpoint = {{192, 0, 2, static_cast<u8>(i + 1)}, k_default_pop_port};
        pop.delay_up_ms = specs[i].delay_up_ms;
        pop.delay_down_ms = specs[i].delay_down_ms;
        pop.to_agent = edgesim::Impairment(k_first_pop_id + i);
        pops_.push_back(std::move(pop));
    }
    // Built last, because table() copies the targets out of the finished pops_.
    manager_ = std::make_unique<LinkManager>(automatic, table(), 0, wall_);
}

std::vector<PopTarget> Scenario::table() const {
    std::vector<PopTarget> targets;
    for (const SimPop& pop : pops_) targets.push_back(pop.target);
    return targets;
}

// The last step is shortened to land exactly on the end: run_for(5, 2) steps by 2, 2 and 1.
void Scenario::run_for(u64 ms, u64 step_ms) {
    const u64 end = now_ + ms;
    while (now_ < end) step(std::min(step_ms, end - now_));
}

void Scenario::step(u64 step_ms) {
    now_ += step_ms;
    wall_.advance(step_ms);
    // Delivery precedes the tick, so the manager's timers run with datagrams that arrive at this
    // same time already handled.
    deliver_due();
    manager_->tick(now_, context_);
    send_queued();
    // Nothing reaches the links before the next step, so a link that asks to run again at once
    // would make the runtime spin.
    for (const link::Link& link : manager_->links()) {
        if (link::link_next_wakeup(link, now_) > now_ || spin_reported_) continue;
        ADD_FAILURE() << "the link to " << link.pop.name << " asks to run again at once after the tick at "
                      << now_;
        spin_reported_ = true;
    }
}

void Scenario::deliver_due() {
    // The earliest flight is looked up afresh each round, because send_queued adds flights, and
    // with a delay of 0 those are due in this same pass.
    while (!in_flight_.empty() && in_flight_.begin()->first <= now_) {
        Flight flight = std::move(in_flight_.begin()->second);
        in_flight_.erase(in_flight_.begin());
        if (!flight.to_agent) {
            pops_[flight.pop].peer->receive(now_, agent_address(flight.socket_id), flight.bytes);
        } else if (flight.socket_id) {
            manager_->on_datagram(now_, context_, *flight.socket_id, flight.bytes);
        } else {
            manager_->on_measure_datagram(now_, flight.bytes);
        }
        send_queued();
    }
}

void Scenario::send_queued() {
    for (ManagerEvent& event : manager_->take_events()) {
        // An endpoint that matches no PoP gets no entry in sockets_, so datagrams on that link are
        // dropped below. The event is recorded either way.
        if (const auto* opened = std::get_if<ManagerEvent::LinkOpened>(&event.value))
            if (const auto pop = pop_of_address(opened->endpoint)) sockets_[opened->socket_id] = *pop;
        events_.push_back({now_, std::move(event)});
    }
    for (LinkDatagram& datagram : manager_->take_outbox()) {
        const auto pop = sockets_.find(datagram.socket_id);
        if (pop != sockets_.end()) send_to_pop(pop->second, datagram.socket_id, std::move(datagram.bytes));
    }
    for (MeasureDatagram& datagram : manager_->take_measure_outbox()) {
        const auto pop = pop_of_address(datagram.to);
        if (pop && pops_[*pop].answers_probes) send_to_pop(*pop, std::nullopt, std::move(datagram.bytes));
    }
    for (std::size_t i = 0; i < pops_.size(); ++i) {
        for (edgesim::Datagram& datagram : pops_[i].peer->take_outbox()) {
            // The outbox has been emptied by now, so what a silent PoP wrote is lost, not held
            // back until it speaks again.
            if (pops_[i].silent) continue;
            std::optional<u64> socket_id;
            if (datagram.to.port != agent_address(std::nullopt).port) socket_id = datagram.to.port - 40000u;
            for (const u64 at : pops_[i].to_agent.schedule(now_ + pops_[i].delay_down_ms))
                in_flight_.emplace(at, Flight{true, i, socket_id, datagram.bytes});
        }
    }
}

// Silence is checked when a datagram is sent, in both directions, so one already in flight when
// the PoP goes silent still arrives.
void Scenario::send_to_pop(std::size_t pop, std::optional<u64> socket_id, ByteBuffer bytes) {
    if (pops_[pop].silent) return;
    in_flight_.emplace(now_ + pops_[pop].delay_up_ms, Flight{false, pop, socket_id, std::move(bytes)});
}

std::optional<std::size_t> Scenario::active_pop() const {
    const link::Link* active = manager_->active_link();
    if (!active) return std::nullopt;
    return pop_of_socket(active->socket_id);
}

std::vector<std::size_t> Scenario::linked_pops() const {
    std::vector<std::size_t> linked;
    for (const link::Link& link : manager_->links())
        if (const auto pop = pop_of_socket(link.socket_id)) linked.push_back(*pop);
    return linked;
}

bool Scenario::all_links_up() const {
    const auto links = manager_->links();
    // std::all_of is true for an empty range, so having no links is ruled out first.
    return !links.empty() && std::all_of(links.begin(), links.end(), [](const link::Link& link) {
        return link.state == link::LinkState::up;
    });
}

std::optional<std::size_t> Scenario::pop_of_socket(u64 socket_id) const {
    const auto pop = sockets_.find(socket_id);
    if (pop == sockets_.end()) return std::nullopt;
    return pop->second;
}

std::optional<std::size_t> Scenario::pop_of_address(Ipv4Endpoint endpoint) const {
    for (std::size_t i = 0; i < pops_.size(); ++i)
        if (pops_[i].target.endpoint == endpoint) return i;
    return std::nullopt;
}

}  // namespace veskaloom::linkmgr::test
