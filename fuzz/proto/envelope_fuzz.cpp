// Envelope decoding and the MAC over any datagram: no crash, no read past the input, and a
// datagram sealed with a key verifies with it.

#include <array>
#include <cstdlib>
#include <vector>

#include "proto/envelope.hpp"

using namespace veskaloom;
using namespace veskaloom::proto;

extern "C" int LLVMFuzzerTestOneInput(const u8* data, std::size_t size) {
    const ByteView datagram(data, size);
    constexpr std::array<u8, 16> key = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

    const auto envelope = decode_envelope(datagram);
    if (!envelope) {
        (void)envelope.error().text();
    } else if (envelope->payload.data() != data + k_envelope_header_len) {
        std::abort();
    }

    const auto check = verify_envelope_mac(key, datagram);
    if (check.has_value() != (size >= k_envelope_header_len && size <= k_max_datagram_len)) std::abort();
    if (check) {
        std::vector<u8> copy(datagram.begin(), datagram.end());
        if (!seal_envelope(key, copy)) std::abort();
        if (*verify_envelope_mac(key, copy) != MacCheck::match) std::abort();
    }
    return 0;
}
