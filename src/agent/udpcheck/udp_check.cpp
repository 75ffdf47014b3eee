#include "agent/udpcheck/udp_check.hpp"

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>

#include "base/async/ip.hpp"

namespace veskaloom::udpcheck {

namespace {

namespace asio = boost::asio;
using asio::ip::udp;

// The probe address of the documentation range and the discard port: connecting to it only
// makes the system choose a route and a source address.
const udp::endpoint route_probe = async::udp_endpoint({{192, 0, 2, 1}, 9});

constexpr std::chrono::milliseconds answer_wait{200};

// Whether `address` belongs to this machine: a socket can be bound to it.
bool is_local_address(asio::io_context& io, Ipv4Address address) {
    boost::system::error_code error;
    udp::socket socket(io);
    socket.open(udp::v4(), error);
    if (!error) socket.bind(async::udp_endpoint({address, 0}), error);
    return !error;
}

// A UDP socket on a port of the system's choice, connected to `target`; `error` says whether
// every step worked.
udp::socket connected_socket(asio::io_context& io, const udp::endpoint& target,
                             boost::system::error_code& error) {
    udp::socket socket(io);
    socket.open(udp::v4(), error);
    if (!error) socket.bind(udp::endpoint(udp::v4(), 0), error);
    if (!error) socket.connect(target, error);
    return socket;
}

// Sends one empty datagram to the port and waits for an answer: an ICMP port unreachable comes
// back as a refused (or reset) connection on the connected socket.
UdpPortStatus probe(asio::io_context& io, const udp::endpoint& target) {
    boost::system::error_code error;
    udp::socket socket = connected_socket(io, target, error);
    if (!error) socket.send(asio::const_buffer(), 0, error);

    if (!error) {
        u8 byte = 0;
        bool answered = false;
        socket.async_receive(asio::buffer(&byte, 1),
                             [&](const boost::system::error_code& received, std::size_t) {
                                 answered = true;
                                 error = received;
                             });
        io.run_for(answer_wait);
        if (!answered) return UdpPortStatus::unknown;
    }
    if (error == asio::error::connection_refused || error == asio::error::connection_reset)
        return UdpPortStatus::refused;
    return UdpPortStatus::unknown;
}

}  // namespace

std::optional<Ipv4Address> local_ipv4_probe() {
    asio::io_context io;
    boost::system::error_code error;
    udp::socket socket = connected_socket(io, route_probe, error);
    const udp::endpoint local = error ? udp::endpoint() : socket.local_endpoint(error);
    const std::optional<Ipv4Endpoint> address = error ? std::nullopt : async::ipv4_endpoint(local);
    if (!address || address->address.is_unspecified() || address->address.is_loopback()) return std::nullopt;
    return address->address;
}

UdpPortStatus udp_listener_check(Ipv4Address target, u16 port) {
    return udp_port_answers(target, port, platform::list_used_local_ports());
}

UdpPortStatus udp_port_answers(Ipv4Address target, u16 port,
                               const std::optional<std::vector<platform::UsedPort>>& used_ports) {
    if (!used_ports) return UdpPortStatus::unknown;
    asio::io_context io;
    if (!target.is_loopback() && !is_local_address(io, target)) return UdpPortStatus::unknown;
    const bool listed =
        std::any_of(used_ports->begin(), used_ports->end(),
                    [&](const platform::UsedPort& used) { return !used.tcp && used.port == port; });
    if (listed) return UdpPortStatus::in_use;
    return probe(io, async::udp_endpoint({target, port}));
}

}  // namespace veskaloom::udpcheck
