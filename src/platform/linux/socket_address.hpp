#pragma once
// IPv4 endpoints as the socket calls take them, shared by the Linux helpers.

#include <arpa/inet.h>
#include <netinet/in.h>

#include "base/ipv4.hpp"

namespace veskaloom::platform {

inline sockaddr_in to_sockaddr(Ipv4Endpoint endpoint) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(endpoint.port);
    address.sin_addr.s_addr = htonl(endpoint.address.to_u32());
    return address;
}

inline Ipv4Endpoint from_sockaddr(const sockaddr_in& address) {
    return {Ipv4Address(ntohl(address.sin_addr.s_addr)), ntohs(address.sin_port)};
}

}  // namespace veskaloom::platform
