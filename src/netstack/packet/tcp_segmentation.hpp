#pragma once
// Software segmentation of a TCP/IPv4 packet larger than the path takes, as a NIC does for TSO:
// every piece carries copies of the IP and TCP headers (options included) with its own sequence
// number, IP identification, lengths and checksums; FIN and PSH stay on the last piece only and
// CWR on the first only (RFC 3168 6.1.2: one CWR per window reduction).

#include <algorithm>
#include <optional>

#include "base/bytes.hpp"

namespace veskaloom::packet {

// How one packet cuts into segments.
struct TcpSegmentation {
    std::size_t header_length = 0;  // IP and TCP headers together
    std::size_t payload_length = 0;
    std::size_t mss = 0;  // payload bytes of every segment but the last

    std::size_t count() const { return payload_length == 0 ? 1 : (payload_length + mss - 1) / mss; }
    // Bytes the largest segment takes: what a buffer for write_tcp_segment must hold.
    std::size_t max_segment_size() const { return header_length + std::min(mss, payload_length); }
};

// The cut of `packet` into segments of at most `mss` payload bytes; nothing when the packet is
// not a whole (unfragmented) IPv4 TCP packet or `mss` is 0. Bytes after the IP total length
// are ignored.
std::optional<TcpSegmentation> plan_tcp_segmentation(ByteView packet, u16 mss);

// Writes segment `index` (below plan.count()) into `out`, which holds at least
// plan.max_segment_size() bytes, and gives its size. Both checksums are computed afresh, so a
// partial checksum in `packet` does not matter.
std::size_t write_tcp_segment(ByteView packet, const TcpSegmentation& plan, std::size_t index,
                              MutableByteView out);

// Cuts `packet` into segments of at most `mss` payload bytes, each written into `out` and handed
// to `emit` (as a ByteView) before the next overwrites it. False, with nothing emitted, when the
// packet cannot be cut or `out` is too small for a segment.
template <typename Emit>
bool segment_tcp(ByteView packet, u16 mss, MutableByteView out, Emit&& emit) {
    const auto plan = plan_tcp_segmentation(packet, mss);
    if (!plan || out.size() < plan->max_segment_size()) return false;
    for (std::size_t index = 0; index < plan->count(); ++index)
        emit(ByteView(out).first(write_tcp_segment(packet, *plan, index, out)));
    return true;
}

}  // namespace veskaloom::packet
