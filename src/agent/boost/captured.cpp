/*
 * Decides what becomes of a packet that opens a captured flow, and turns captured pings into their
 * replies. An entry begins with its first lookup in flight and gathers packets until apply()
 * records the outcome and hands them back; after that admit() forwards with the stored answer,
 * even while a recheck runs. So an entry that is not in flight holds no packets and can be erased
 * without losing any. The table starts no lookup itself: the caller must act on start_lookup and
 * report the end through apply(), or the entry stays in flight.
 */
#include "agent/boost/captured.hpp"

#include <algorithm>

#include "netstack/packet/checksum.hpp"
#include "netstack/packet/ipv4.hpp"

namespace veskaloom::boost {

namespace {

constexpr u8 k_icmp_echo_request = 8;
constexpr u8 k_icmp_echo_reply = 0;
constexpr std::size_t k_icmp_header_size = 8;

// Takes the packet into the entry while there is room; the sender retransmits what is dropped.
LookupTable::Action hold(LookupEntry& entry, AdapterPacket& packet) {
    if (entry.held.size() >= k_max_held_packets) return LookupTable::Action::drop;
    entry.held.push_back(std::move(packet));
    return LookupTable::Action::hold;
}

}  // namespace

LookupTable::Admission LookupTable::admit(u64 now, const LookupKey& key, AdapterPacket& packet) {
    auto found = entries_.find(key);
    if (found == entries_.end()) {
        if (entries_.size() >= k_max_lookups) {
            // The entry given up is the first idle one in key order, not the one unused longest.
            const auto idle = std::find_if(entries_.begin(), entries_.end(),
                                           [](const auto& entry) { return !entry.second.in_flight; });
            // The default Admission means `direct`, and the packet has not been moved, so the
            // caller can still send it on.
            if (idle == entries_.end()) return {};
            entries_.erase(idle);
        }
        found = entries_.emplace(key, LookupEntry{}).first;
    }
    LookupEntry& entry = found->second;
    entry.last_seen = now;

    Admission admission;
    if (!entry.answered) {
        if (!entry.in_flight) {
            entry.in_flight = true;
            entry.started = now;
            admission.start_lookup = true;
        }
        admission.action = hold(entry, packet);
        return admission;
    }
    // An answer is there: it serves while a newer one is asked for once a minute.
    if (!entry.in_flight && now - entry.started >= k_lookup_recheck_ms) {
        entry.in_flight = true;
        entry.started = now;
        admission.start_lookup = true;
    }
    admission.action = Action::forward;
    admission.answer = entry.answer;
    return admission;
}

std::optional<LookupTable::Applied> LookupTable::apply(const LookupReply& reply) {
    const auto found = entries_.find(reply.key);
    if (found == entries_.end()) return std::nullopt;
    LookupEntry& entry = found->second;
    if (!reply.timed_out) entry.answer = reply.answer;
    entry.in_flight = false;
    // Set after a timeout too: a first lookup that timed out leaves the default answer, which is
    // then forwarded until the recheck.
    entry.answered = true;
    return Applied{entry.answer, std::exchange(entry.held, {})};
}

void LookupTable::forget_idle() {
    std::erase_if(entries_, [](const auto& entry) { return !entry.second.in_flight; });
}

const LookupEntry* LookupTable::find(const LookupKey& key) const {
    const auto found = entries_.find(key);
    return found == entries_.end() ? nullptr : &found->second;
}

std::optional<ByteBuffer> build_echo_reply(ByteView request) {
    const packet::Ipv4Parse parsed = packet::parse_ipv4_packet(request);
    if (!parsed || parsed->more_fragments || parsed->fragment_offset != 0) return std::nullopt;
    const std::size_t header = parsed->header_length;
    const std::size_t total = parsed->total_length;
    if (total - header < k_icmp_header_size) return std::nullopt;
    if (request[header] != k_icmp_echo_request || request[header + 1] != 0) return std::nullopt;

    ByteBuffer reply(request.begin(), request.begin() + static_cast<std::ptrdiff_t>(total));
    std::swap_ranges(reply.begin() + 12, reply.begin() + 16, reply.begin() + 16);
    const MutableByteView icmp = MutableByteView(reply).subspan(header);
    icmp[0] = k_icmp_echo_reply;
    // The checksum field must be zero while the sum over the ICMP part is taken.
    icmp[2] = 0;
    icmp[3] = 0;
    store_be16(&icmp[2], packet::checksum_finish(packet::checksum_add(icmp)));
    return reply;
}

}  // namespace veskaloom::boost
