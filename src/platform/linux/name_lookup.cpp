/*
 * Turns a host name into one IPv4 address, asking the system resolver only when the text itself
 * does not settle it.
 */
#include "platform/name_lookup.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <string>

namespace veskaloom::platform {

std::optional<Ipv4Address> known_host_v4(std::string_view host) {
    if (host == "localhost") return Ipv4Address(127, 0, 0, 1);
    return Ipv4Address::parse(host);
}

// Blocks while the resolver works; a failed lookup and one without a usable answer both give
// nullopt.
std::optional<Ipv4Address> resolve_host_v4(std::string_view host) {
    if (const auto known = known_host_v4(host)) return known;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    // Without a socket type the resolver could list the same address once per type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* answers = nullptr;
    if (::getaddrinfo(std::string(host).c_str(), nullptr, &hints, &answers) != 0) return std::nullopt;
    std::optional<Ipv4Address> first;
    for (const addrinfo* answer = answers; answer != nullptr && !first; answer = answer->ai_next) {
        if (answer->ai_family != AF_INET || answer->ai_addr == nullptr) continue;
        const auto* address = reinterpret_cast<const sockaddr_in*>(answer->ai_addr);
        first = Ipv4Address(ntohl(address->sin_addr.s_addr));
    }
    ::freeaddrinfo(answers);
    return first;
}

}  // namespace veskaloom::platform
