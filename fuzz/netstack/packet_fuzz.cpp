// Arbitrary bytes through the packet views, the MSS clamp and the reset builder: no crash, no
// read outside the buffer, and a clamp that edits a packet leaves its TCP checksum valid.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "netstack/packet/builders.hpp"
#include "netstack/packet/checksum.hpp"
#include "netstack/packet/ipv4.hpp"

using namespace veskaloom;
using namespace veskaloom::packet;

namespace {

// The sum runs over the TCP header and payload with the stored checksum included, so a valid
// segment gives 0. Bytes after the packet's total length are left out.
u16 tcp_checksum_of(ByteView bytes, const Ipv4View& view) {
    return transport_checksum(view.source, view.destination, protocol_tcp,
                              bytes.subspan(view.header_length, view.total_length - view.header_length));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // One byte spans MTUs from 0 to 2040 in steps of 8, so sizes too small for the headers are
    // tried too.
    const u16 mtu = static_cast<u16>(data[0] * 8);
    std::vector<u8> bytes(data + 1, data + size);

    const auto view = parse_ipv4_packet(bytes);
    if (view) {
        // These bounds come first because tcp_checksum_of cuts its subspan by the same two
        // lengths.
        if (view->total_length > bytes.size() || view->header_length > view->total_length) std::abort();
        const ByteView payload = tcp_payload(bytes, *view);
        // The pointers are compared for a non-empty payload alone, since where an empty view
        // points says nothing about a read.
        if (!payload.empty() &&
            (payload.data() < bytes.data() || payload.data() + payload.size() > bytes.data() + bytes.size()))
            std::abort();
        if (const auto reset = build_tcp_reset(bytes, *view)) {
            const auto reset_view = parse_ipv4_packet(*reset);
            if (!reset_view || !reset_view->has_tcp_flag(tcp_flag::rst)) std::abort();
        }
    }

    // Noted before the clamp edits the bytes: a checksum that was already wrong on arrival is not
    // expected to come out right.
    const bool checksum_was_valid = view && view->is_tcp() && tcp_checksum_of(bytes, *view) == 0;
    const std::vector<u8> before = bytes;
    const MssClampOutcome outcome = clamp_tcp_mss(bytes, mtu);
    // Any outcome other than clamped must leave the whole buffer as it was.
    if (outcome.kind != MssClampOutcome::Kind::clamped && bytes != before) std::abort();
    if (outcome.kind == MssClampOutcome::Kind::clamped && checksum_was_valid &&
        tcp_checksum_of(bytes, *parse_ipv4_packet(bytes)) != 0)
        std::abort();
    return 0;
}
