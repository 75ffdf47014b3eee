/*
 * Carries IPv4 packets between a TUN device and the Sender callback. Packets read from the device
 * are checked against the public addresses, completed or cut into segments, and handed to the
 * sender; `deliver` writes packets the other way. Reads follow one another in a chain, so one
 * buffer is enough.
 */
#include "edgesim/bridge/player_bridge.hpp"

#include <sys/uio.h>

#include "base/log.hpp"
#include "edgesim/sim/pop_settings.hpp"
#include "netstack/packet/ipv4.hpp"
#include "netstack/packet/tcp_segmentation.hpp"

namespace veskaloom::edgesim {

PlayerBridge::PlayerBridge(boost::asio::io_context& io, platform::UniqueFd device,
                           std::set<Ipv4Address> public_addresses, Sender send)
    : device_(io, device.release()), public_addresses_(std::move(public_addresses)), send_(std::move(send)) {}

void PlayerBridge::start() { read(); }

// Closing aborts the pending read, whose handler then returns without starting another.
void PlayerBridge::close() {
    boost::system::error_code ignored;
    device_.close(ignored);
}

void PlayerBridge::read() {
    // One read is one packet, led by its virtio-net header.
    device_.async_read_some(
        boost::asio::buffer(buffer_), [this](const boost::system::error_code& error, std::size_t size) {
            if (error == boost::asio::error::operation_aborted) return;
            if (error) {
                VK_WARN(k_log_target, "cannot read the TUN device", {"error", error.message()});
                // Any other error ends reading for good, since no new read is started.
                return;
            }
            const MutableByteView frame = MutableByteView(buffer_).first(size);
            if (const auto header = packet::parse_vnet_header(frame))
                take(*header, frame.subspan(packet::vnet_header_size));
            else
                ++counters_.not_tunnelled;
            // Comes last because `take` works in place on buffer_, which the next read overwrites.
            read();
        });
}

void PlayerBridge::take(const packet::VnetHeader& header, MutableByteView packet) {
    const auto view = packet::parse_ipv4_packet(packet);
    if (!view || !public_addresses_.contains(view->destination)) {
        ++counters_.not_tunnelled;
    } else if (header.gso() == packet::VnetGso::none) {
        if (packet::complete_checksum(header, packet))
            forward(packet);
        else
            ++counters_.not_tunnelled;
    } else if (header.gso() == packet::VnetGso::tcp_v4 &&
               packet::segment_tcp(packet, header.gso_size, segment_,
                                   [this](ByteView piece) { forward(piece); })) {
        // Counts the large packet once, while its pieces are counted one by one in `forward`.
        ++counters_.large_segments;
    } else {
        ++counters_.not_tunnelled;
    }
}

// The bytes lie in buffers that later packets reuse, so `send_` must copy whatever it keeps.
void PlayerBridge::forward(ByteView packet) {
    if (send_(packet))
        ++counters_.from_players;
    else
        ++counters_.no_link;
}

void PlayerBridge::deliver(ByteView packet) {
    // Nothing the agent sends is partial or larger than the MTU: a header of zeros says so.
    static constexpr std::array<u8, packet::vnet_header_size> plain_header{};
    // Header and packet go in a single call because one write to a TUN device is one packet.
    const iovec parts[] = {{const_cast<u8*>(plain_header.data()), plain_header.size()},
                           {const_cast<u8*>(packet.data()), packet.size()}};
    // A full device queue drops the packet, as a congested link would.
    if (::writev(device_.native_handle(), parts, 2) ==
        static_cast<ssize_t>(plain_header.size() + packet.size()))
        ++counters_.to_players;
}

}  // namespace veskaloom::edgesim
