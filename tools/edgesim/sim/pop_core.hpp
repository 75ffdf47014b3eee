#pragma once
// What the simulator needs of one PoP's protocol core: datagrams in, datagrams and player
// packets out, a timer, and the few levers the control interface pulls. The simulator's own
// plumbing (sockets, impairment, the player bridge) sits around it and knows nothing of the
// protocol.

#include <boost/asio/ip/udp.hpp>
#include <string>
#include <utility>
#include <vector>

#include "base/bytes.hpp"
#include "edgesim/sim/pop_settings.hpp"
#include "proto/control.hpp"

namespace veskaloom::edgesim {

using boost::asio::ip::udp;

struct PeerDatagram {
    udp::endpoint peer;
    ByteBuffer bytes;
};

class PopCore {
public:
    virtual ~PopCore() = default;

    virtual void receive(u64 now, const udp::endpoint& from, ByteView datagram) = 0;
    virtual void on_timer(u64 now) = 0;
    virtual u64 next_wakeup(u64 now) const = 0;
    virtual void set_mode(u64 now, PopMode mode) = 0;
    // Sends a player's IPv4 packet to the agent over its active session; false without one.
    virtual bool send_player_packet(u64 now, ByteView packet) = 0;
    // Sends a control message to the agent over its active session; false without one.
    virtual bool send_control(u64 now, const proto::Message& message) = 0;
    // Closes every session with `reason`.
    virtual void close_all(u64 now, proto::CloseReason reason) = 0;
    // Whether an agent holds a session here that it marks as its active link.
    virtual bool serves_active_link() const = 0;

    virtual std::vector<PeerDatagram> take_outgoing() = 0;
    // The IPv4 packets agents sent to players over this PoP.
    virtual std::vector<ByteBuffer> take_player_packets() = 0;
    // Named counters, for the control interface's dump.
    virtual std::vector<std::pair<std::string, u64>> counters() const = 0;
};

}  // namespace veskaloom::edgesim
