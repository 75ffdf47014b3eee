// The ADDR:PORT text that Ipv4Endpoint::parse reads is exactly an address that the C library's
// inet_pton reads, a colon and a decimal port below 65536, to the same endpoint; an endpoint's
// text reads back to it.

#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/ipv4.hpp"

using namespace veskaloom;

namespace {

bool port_digits(const std::string& text) {
    if (text.empty() || text.size() > 5) return false;
    for (const char c : text)
        if (c < '0' || c > '9') return false;
    return std::strtoul(text.c_str(), nullptr, 10) <= 65535;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    if (text.find('\0') != std::string::npos) return 0;

    const auto parsed = Ipv4Endpoint::parse(text);
    const std::size_t colon = text.find(':');
    in_addr address{};
    const bool expected = colon != std::string::npos &&
                          ::inet_pton(AF_INET, text.substr(0, colon).c_str(), &address) == 1 &&
                          port_digits(text.substr(colon + 1));
    if (parsed.has_value() != expected) std::abort();
    if (!parsed) return 0;
    if (parsed->address.to_u32() != ntohl(address.s_addr)) std::abort();
    if (parsed->port != std::strtoul(text.c_str() + colon + 1, nullptr, 10)) std::abort();
    if (Ipv4Endpoint::parse(parsed->to_string()) != parsed) std::abort();
    return 0;
}
