#include "edgesim/bridge/player_bridge.hpp"

#include <unistd.h>

#include "base/log.hpp"
#include "edgesim/sim/pop_settings.hpp"
#include "netstack/packet/ipv4.hpp"

namespace veskaloom::edgesim {

PlayerBridge::PlayerBridge(boost::asio::io_context& io, platform::UniqueFd device,
                           std::set<Ipv4Address> public_addresses, Sender send)
    : device_(io, device.release()), public_addresses_(std::move(public_addresses)), send_(std::move(send)) {}

void PlayerBridge::start() { read(); }

void PlayerBridge::close() {
    boost::system::error_code ignored;
    device_.close(ignored);
}

void PlayerBridge::read() {
    // One read is one packet.
    device_.async_read_some(
        boost::asio::buffer(buffer_), [this](const boost::system::error_code& error, std::size_t size) {
            if (error == boost::asio::error::operation_aborted) return;
            if (error) {
                VK_WARN(k_log_target, "cannot read the TUN device", {"error", error.message()});
                return;
            }
            const ByteView packet = ByteView(buffer_).first(size);
            const auto view = packet::parse_ipv4_packet(packet);
            if (!view || !public_addresses_.contains(view->destination))
                ++counters_.not_tunnelled;
            else if (send_(packet))
                ++counters_.from_players;
            else
                ++counters_.no_link;
            read();
        });
}

void PlayerBridge::deliver(ByteView packet) {
    // A full device queue drops the packet, as a congested link would.
    if (::write(device_.native_handle(), packet.data(), packet.size()) == static_cast<ssize_t>(packet.size()))
        ++counters_.to_players;
}

}  // namespace veskaloom::edgesim
