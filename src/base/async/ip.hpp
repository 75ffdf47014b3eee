#pragma once
// Asio's IPv4 addresses and endpoints, made from the agent's own type at a socket and read back
// into it there: nothing beyond the socket holds an Asio address.

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/basic_endpoint.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <optional>

#include "base/ipv4.hpp"

namespace veskaloom::async {

inline ::boost::asio::ip::address_v4 asio_address(Ipv4Address address) {
    return ::boost::asio::ip::address_v4(address.to_u32());
}

inline Ipv4Address ipv4_address(const ::boost::asio::ip::address_v4& address) {
    return Ipv4Address(address.to_uint());
}

inline ::boost::asio::ip::udp::endpoint udp_endpoint(Ipv4Endpoint endpoint) {
    return {asio_address(endpoint.address), endpoint.port};
}

inline ::boost::asio::ip::tcp::endpoint tcp_endpoint(Ipv4Endpoint endpoint) {
    return {asio_address(endpoint.address), endpoint.port};
}

// Nothing for an IPv6 endpoint.
template <typename Protocol>
std::optional<Ipv4Endpoint> ipv4_endpoint(const ::boost::asio::ip::basic_endpoint<Protocol>& endpoint) {
    if (!endpoint.address().is_v4()) return std::nullopt;
    return Ipv4Endpoint{ipv4_address(endpoint.address().to_v4()), endpoint.port()};
}

}  // namespace veskaloom::async
