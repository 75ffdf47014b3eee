// IPv6 text read by Ipv6Address::parse is exactly what the C library's inet_pton reads, to the
// same bytes; the canonical text of every address reads back to it and is its own canonical
// text.

#include <arpa/inet.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/ip_address.hpp"

using namespace veskaloom;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    if (text.find('\0') != std::string::npos) return 0;

    Ipv6Address::Bytes expected{};
    const bool libc_reads = ::inet_pton(AF_INET6, text.c_str(), expected.data()) == 1;
    const auto parsed = Ipv6Address::parse(text);
    if (parsed.has_value() != libc_reads) std::abort();
    if (parsed && parsed->bytes() != expected) std::abort();

    if (size >= 16) {
        Ipv6Address::Bytes bytes{};
        std::copy(data, data + 16, bytes.begin());
        const Ipv6Address address(bytes);
        const std::string canonical = address.to_string();
        const auto again = IpAddress::parse(canonical);
        if (!again || !again->v6() || *again->v6() != address || again->to_string() != canonical)
            std::abort();
    }
    return 0;
}
