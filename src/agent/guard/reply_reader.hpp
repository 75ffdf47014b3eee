#pragma once
// Reading the head of a probe's reply, the same over plain TCP and over TLS.

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>

#include "agent/guard/probe.hpp"
#include "base/bytes.hpp"

namespace veskaloom::guard {

inline constexpr std::string_view k_http1_prefix = "HTTP/1.";

// Whether the bytes so far could still be an HTTP/1.x reply.
inline bool begins_like_http1(ByteView bytes) {
    const std::size_t n = std::min(bytes.size(), k_http1_prefix.size());
    return std::equal(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n), k_http1_prefix.begin());
}

// Reads chunks of at most 1024 bytes through `read` (nothing on an error, 0 at the end of the
// stream) until the reply stops looking like HTTP/1.x, its header block ends, or 8192 bytes
// are in.
template <typename Read>
ByteBuffer read_reply_head(Read read) {
    static constexpr std::string_view k_head_end = "\r\n\r\n";
    ByteBuffer reply;
    std::array<u8, k_probe_read_chunk> chunk;
    while (begins_like_http1(reply)) {
        const std::optional<std::size_t> got = read(MutableByteView(chunk));
        if (!got || *got == 0) break;
        reply.insert(reply.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(*got));
        if (reply.size() < k_head_end.size()) continue;
        if (as_text(reply).find(k_head_end) != std::string_view::npos || reply.size() >= k_probe_read_limit)
            break;
    }
    return reply;
}

}  // namespace veskaloom::guard
