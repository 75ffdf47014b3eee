/*
 * Puts a protocol core between two delay lines. A datagram given to offer() is scheduled by the
 * inbound impairment; advance() hands the due ones to the core, runs its timer and moves its
 * answers to the outbound line, from which take_sends() draws. A caller therefore advances first,
 * takes sends after, and comes back at next_wakeup().
 */
#include "edgesim/sim/simulated_pop.hpp"

#include <algorithm>

namespace veskaloom::edgesim {

namespace {
// The id lands in bits 32 to 47 and the direction constant in the low 16, so under one seed no two
// paths of PoPs with distinct ids share a derived seed.
u64 path_seed(u64 seed, u16 pop_id, Direction direction) {
    return seed ^ (u64{pop_id} << 32) ^ (direction == Direction::to_agent ? 0x746f : 0x6672);
}
}  // namespace

SimulatedPop::SimulatedPop(PopSpec spec, std::unique_ptr<PopCore> core, u64 seed)
    : spec_(std::move(spec)),
      core_(std::move(core)),
      to_agent_(path_seed(seed, spec_.id, Direction::to_agent), spec_.to_agent),
      from_agent_(path_seed(seed, spec_.id, Direction::from_agent), spec_.from_agent) {}

Impairment& SimulatedPop::path(Direction direction) {
    return direction == Direction::to_agent ? to_agent_ : from_agent_;
}

const Impairment& SimulatedPop::path(Direction direction) const {
    return direction == Direction::to_agent ? to_agent_ : from_agent_;
}

void SimulatedPop::set_mode(u64 now, PopMode mode) {
    spec_.mode = mode;
    core_->set_mode(now, mode);
    queue_outgoing(now);
}

void SimulatedPop::offer(u64 now, const udp::endpoint& from, ByteBuffer datagram) {
    inbound_.push_copies(from_agent_.schedule(now), PeerDatagram{from, std::move(datagram)});
}

bool SimulatedPop::send_player_packet(u64 now, ByteView packet) {
    if (!core_->send_player_packet(now, packet)) return false;
    queue_outgoing(now);
    return true;
}

bool SimulatedPop::send_control(u64 now, const proto::Message& message) {
    if (!core_->send_control(now, message)) return false;
    queue_outgoing(now);
    return true;
}

void SimulatedPop::advance(u64 now) {
    for (auto& datagram : inbound_.take_due(now)) core_->receive(now, datagram.peer, datagram.bytes);
    // Asked after the receives, because a datagram just handled can change when the core next
    // wants its timer.
    if (core_->next_wakeup(now) <= now) core_->on_timer(now);
    queue_outgoing(now);
}

std::vector<PeerDatagram> SimulatedPop::take_sends(u64 now) { return outbound_.take_due(now); }

u64 SimulatedPop::next_wakeup(u64 now) const {
    u64 wakeup = core_->next_wakeup(now);
    if (const auto due = inbound_.next_due()) wakeup = std::min(wakeup, *due);
    if (const auto due = outbound_.next_due()) wakeup = std::min(wakeup, *due);
    return wakeup;
}

void SimulatedPop::queue_outgoing(u64 now) {
    for (auto& datagram : core_->take_outgoing())
        outbound_.push_copies(to_agent_.schedule(now), std::move(datagram));
}

}  // namespace veskaloom::edgesim
