#pragma once
// One simulated PoP without its socket: the protocol core behind an impaired path in each
// direction. Datagrams from agents wait in the inbound delay line before the core sees them;
// what the core sends waits in the outbound one. Pure and driven by `now`, so virtual-time
// tests can run it as the socket loop does.

#include <memory>
#include <optional>
#include <vector>

#include "edgesim/impair/delay_line.hpp"
#include "edgesim/impair/impairment.hpp"
#include "edgesim/sim/pop_core.hpp"
#include "edgesim/sim/pop_settings.hpp"

namespace veskaloom::edgesim {

enum class Direction : u8 { to_agent, from_agent };

class SimulatedPop {
public:
    // The two paths draw from seeds derived from `seed` and the PoP id.
    SimulatedPop(PopSpec spec, std::unique_ptr<PopCore> core, u64 seed);

    const PopSpec& spec() const { return spec_; }
    PopCore& core() { return *core_; }
    const PopCore& core() const { return *core_; }
    Impairment& path(Direction direction);
    const Impairment& path(Direction direction) const;

    void set_mode(u64 now, PopMode mode);

    // A datagram that arrived on the PoP's socket.
    void offer(u64 now, const udp::endpoint& from, ByteBuffer datagram);
    // A player's packet for the agent, from the player bridge; false when no agent has its
    // active link here.
    bool send_player_packet(u64 now, ByteView packet);
    // A control message for the agent of the active link; false without one.
    bool send_control(u64 now, const proto::Message& message);
    // Hands due datagrams to the core, runs its timer, and queues what it sent.
    void advance(u64 now);
    // Datagrams whose outbound delay is over, to send now.
    std::vector<PeerDatagram> take_sends(u64 now);
    std::vector<ByteBuffer> take_player_packets() { return core_->take_player_packets(); }
    u64 next_wakeup(u64 now) const;

private:
    void queue_outgoing(u64 now);

    PopSpec spec_;
    std::unique_ptr<PopCore> core_;
    Impairment to_agent_;
    Impairment from_agent_;
    DelayLine<PeerDatagram> inbound_;
    DelayLine<PeerDatagram> outbound_;
};

}  // namespace veskaloom::edgesim
