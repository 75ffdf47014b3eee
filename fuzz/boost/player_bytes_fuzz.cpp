// What boost routing reads from programs on this PC: a ping routed into its adapter and the
// first bytes of a player's connection at the front listener.
//
// An echo reply is the request turned round: same length, addresses swapped, type 0, the same
// identifier, sequence and data, an ICMP checksum that verifies and the header's that verifies
// when the request's did. A host name scan that decided keeps
// its decision when more bytes follow, and a label it finds is a plain first label.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>

#include "agent/boost/captured.hpp"
#include "agent/boost/front.hpp"
#include "netstack/packet/checksum.hpp"
#include "netstack/packet/ipv4.hpp"

namespace {

using namespace veskaloom;
namespace routing = veskaloom::boost;

void check_echo_reply(ByteView request) {
    const std::optional<ByteBuffer> reply = routing::build_echo_reply(request);
    if (!reply) return;
    const packet::Ipv4Parse parsed = packet::parse_ipv4_packet(*reply);
    if (!parsed || parsed->total_length != reply->size()) std::abort();
    const std::size_t header = parsed->header_length;
    const ByteView sent = request.first(reply->size());
    const ByteView got = *reply;
    if (!std::equal(got.begin(), got.begin() + 12, sent.begin()) ||
        !std::equal(got.begin() + 12, got.begin() + 16, sent.begin() + 16) ||
        !std::equal(got.begin() + 16, got.begin() + 20, sent.begin() + 12) ||
        !std::equal(got.begin() + 20, got.begin() + static_cast<std::ptrdiff_t>(header), sent.begin() + 20))
        std::abort();
    if (got[header] != 0 || got[header + 1] != 0 ||
        !std::equal(got.begin() + static_cast<std::ptrdiff_t>(header) + 4, got.end(),
                    sent.begin() + static_cast<std::ptrdiff_t>(header) + 4))
        std::abort();
    if (packet::checksum_finish(packet::checksum_add(got.subspan(header))) != 0) std::abort();
    // Swapping the addresses keeps the header's sum: it verifies when the request's did.
    if ((packet::ipv4_header_checksum(got.first(header)) == 0) !=
        (packet::ipv4_header_checksum(sent.first(header)) == 0))
        std::abort();
}

bool plain_label(const std::string& label) {
    return !label.empty() && label.size() <= 63 && std::all_of(label.begin(), label.end(), [](char c) {
        return c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z');
    });
}

void check_hostname_scan(ByteView bytes) {
    const routing::HostnameScan whole = routing::scan_front_hostname(bytes);
    if (whole.kind == routing::HostnameScan::Kind::label && !plain_label(whole.label)) std::abort();
    if (whole.kind != routing::HostnameScan::Kind::label && !whole.label.empty()) std::abort();
    for (std::size_t length = 0; length < bytes.size(); ++length) {
        const routing::HostnameScan part = routing::scan_front_hostname(bytes.first(length));
        if (part.kind == routing::HostnameScan::Kind::need_more) continue;
        if (part.kind != whole.kind || part.label != whole.label) std::abort();
        break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const ByteView bytes(data, size);
    check_echo_reply(bytes);
    check_hostname_scan(bytes);
    return 0;
}
