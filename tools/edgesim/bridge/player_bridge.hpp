#pragma once
// Players made of the kernel's own TCP and UDP: IPv4 packets that reach the TUN device for one
// of the tunnels' public addresses go to the agent over the PoP that serves its active link,
// and the packets the agent sends to players are written back into the device. The device has
// offloads on, so the kernel neither checksums nor segments for it: the bridge finishes partial
// checksums and cuts large TCP segments into MSS-sized ones before they go on a link.

#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <functional>
#include <set>

#include "base/bytes.hpp"
#include "base/ipv4.hpp"
#include "edgesim/bridge/tun_device.hpp"
#include "netstack/packet/vnet_header.hpp"

namespace veskaloom::edgesim {

struct BridgeCounters {
    u64 from_players = 0;    // packets that went on to an agent
    u64 to_players = 0;      // packets written back to the device
    u64 not_tunnelled = 0;   // not IPv4, for an address no tunnel has, or a segment not to be cut
    u64 no_link = 0;         // no PoP serves an active link
    u64 large_segments = 0;  // TCP segments beyond the MTU that the kernel handed over, cut here
};

class PlayerBridge {
public:
    // `send` hands a player's packet to the simulator and says whether a PoP took it.
    using Sender = std::function<bool(ByteView packet)>;

    PlayerBridge(boost::asio::io_context& io, platform::UniqueFd device,
                 std::set<Ipv4Address> public_addresses, Sender send);

    void start();
    void close();
    // A packet from an agent, for the player it is addressed to.
    void deliver(ByteView packet);
    const BridgeCounters& counters() const { return counters_; }

private:
    void read();
    void take(const packet::VnetHeader& header, MutableByteView packet);
    void forward(ByteView packet);

    boost::asio::posix::stream_descriptor device_;
    std::set<Ipv4Address> public_addresses_;
    Sender send_;
    ByteBuffer buffer_ = ByteBuffer(packet::vnet_header_size + 65535);
    std::array<u8, k_player_mtu> segment_{};
    BridgeCounters counters_;
};

}  // namespace veskaloom::edgesim
