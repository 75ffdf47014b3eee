/*
 * Keeps a record for each player flow from the packets passing in both directions, and makes
 * numbered reports from those records. Packets from players create records and complete the round
 * trip; packets from agents only add to records that exist and start the measurement. A report
 * first drops idle flows, then turns the remaining ones into samples, which parts() cuts into
 * message-sized pieces.
 */
#include "edgesim/sim/player_reports.hpp"

#include <algorithm>
#include <limits>

#include "base/clock.hpp"
#include "netstack/packet/ipv4.hpp"

namespace veskaloom::edgesim {

namespace {

constexpr std::size_t k_samples_per_part = proto::k_max_player_samples_per_part;
constexpr std::size_t k_max_samples = k_samples_per_part * proto::k_max_player_report_parts;

// Sample kind codes: how the player's round trip was measured.
constexpr u8 k_kind_other = 0;
constexpr u8 k_kind_tcp_join = 1;
constexpr u8 k_kind_stun_join = 3;
constexpr u8 k_flag_jitter = 1 << 2;

// Clamps instead of wrapping: saturated<u16>(70000) gives 65535, where a plain cast would give
// 4464.
template <typename To>
To saturated(u64 value) {
    return static_cast<To>(std::min<u64>(value, std::numeric_limits<To>::max()));
}

// The flow of a TCP or UDP packet whose player end is `player` and public end `public_end`.
PlayerFlow flow_of(const packet::Ipv4View& view, Ipv4Endpoint player, Ipv4Endpoint public_end) {
    // Callers check has_ports() first; what is not TCP here is filed as UDP.
    return {player, public_end, view.is_tcp() ? proto::k_ip_protocol_tcp : proto::k_ip_protocol_udp};
}

}  // namespace

// The count is rounded up: if a part held 10 samples, 21 samples would give parts of 10, 10 and 1.
// With no samples the single part has an empty span. The report must outlive the parts, and its
// samples must not change while they are in use.
std::vector<proto::PlayerReportPart> PlayerReport::parts() const {
    const std::size_t count =
        std::max<std::size_t>(1, (samples.size() + k_samples_per_part - 1) / k_samples_per_part);
    std::vector<proto::PlayerReportPart> parts;
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t first = i * k_samples_per_part;
        proto::PlayerReportPart part;
        part.report_sequence = sequence;
        part.part_index = static_cast<u8>(i);
        part.part_count = static_cast<u8>(count);
        part.forwarded = truncated;
        part.samples = std::span<const proto::PlayerSample>(samples).subspan(
            first, std::min(k_samples_per_part, samples.size() - first));
        parts.push_back(part);
    }
    return parts;
}

void PlayerLedger::from_player(u64 now_us, ByteView bytes) {
    const auto view = packet::parse_ipv4_packet(bytes);
    if (!view || !view->has_ports()) return;
    // try_emplace leaves a known flow's record as it is, so the first-seen time is set just once.
    PlayerRecord& record =
        players_
            .try_emplace(flow_of(*view, view->source_endpoint(), view->destination_endpoint()),
                         PlayerRecord{.first_seen_us = now_us, .last_seen_us = now_us})
            .first->second;
    record.last_seen_us = now_us;
    record.bytes_from_player += bytes.size();
    if (record.syn_ack_at_us && view->has_tcp_flag(packet::tcp_flag::ack) &&
        !view->has_tcp_flag(packet::tcp_flag::syn)) {
        // At least 1, because 0 means not measured. A SYN-ACK at 1000000 and an ACK at 1045000
        // give 45000. The start time is then cleared, so that later ACKs of the connection do not
        // stretch the figure.
        record.rtt_us = saturated<u32>(std::max<u64>(1, age(now_us, *record.syn_ack_at_us)));
        record.rtt_at_us = now_us;
        record.syn_ack_at_us.reset();
    }
}

void PlayerLedger::to_player(u64 now_us, ByteView bytes) {
    const auto view = packet::parse_ipv4_packet(bytes);
    if (!view || !view->has_ports()) return;
    // The endpoints are swapped against from_player, so both directions find the same record. An
    // agent's packet to an unknown player is not counted, and it does not renew last_seen_us:
    // agent traffic alone does not keep a silent player in the reports.
    const auto found = players_.find(flow_of(*view, view->destination_endpoint(), view->source_endpoint()));
    if (found == players_.end()) return;
    found->second.bytes_to_player += bytes.size();
    // A repeated SYN-ACK moves the start, so the round trip counts from the latest one.
    if (view->has_tcp_flag(packet::tcp_flag::syn) && view->has_tcp_flag(packet::tcp_flag::ack))
        found->second.syn_ack_at_us = now_us;
}

PlayerReport PlayerLedger::report(u64 now_us, u16 pop_id) {
    // Must come before the report is built, so that idle flows neither fill samples nor count
    // towards truncation. The factor turns milliseconds into microseconds.
    std::erase_if(players_, [&](const auto& entry) {
        return age(now_us, entry.second.last_seen_us) > settings_.idle_ms * 1000;
    });
    // The first report has sequence 1, and a report without players uses up a number too.
    PlayerReport report{.sequence = ++sequence_, .truncated = players_.size() > k_max_samples};
    for (const auto& [flow, record] : players_) {
        // The map is ordered by flow, so with too many players it is the flows that sort last that
        // are left out, not the newest.
        if (report.samples.size() == k_max_samples) break;
        report.samples.push_back(sample_of(now_us, pop_id, flow, record));
    }
    return report;
}

proto::PlayerSample PlayerLedger::sample_of(u64 now_us, u16 pop_id, const PlayerFlow& flow,
                                            const PlayerRecord& record) const {
    proto::PlayerSample sample;
    sample.player_ip = flow.player.address;
    sample.player_port = flow.player.port;
    sample.public_ip = flow.public_endpoint.address;
    sample.public_port = flow.public_endpoint.port;
    sample.protocol = flow.protocol;
    sample.entry_pop = pop_id;
    sample.via_pop = pop_id;
    if (settings_.rtt_ms != 0) {
        // Widened before multiplying: 5000000 ms would overflow 32 bits as microseconds and is
        // clamped instead.
        sample.value_20_us = saturated<u32>(u64{settings_.rtt_ms} * 1000);
    } else {
        sample.value_20_us = record.rtt_us;
        // Whole seconds since the measurement; left at its default when the figure is configured
        // or there is none.
        if (record.rtt_us != 0) sample.value_28 = saturated<u16>(age(now_us, record.rtt_at_us) / 1000000);
    }
    const bool tcp = flow.protocol == proto::k_ip_protocol_tcp;
    // Goes by the figure chosen above, so a flow without a round trip is filed as other, whatever
    // its protocol.
    sample.kind = sample.value_20_us == 0 ? k_kind_other : tcp ? k_kind_tcp_join : k_kind_stun_join;
    if (settings_.jitter_ms != 0) {
        sample.value_18 = k_flag_jitter;
        sample.value_24 = saturated<u32>(u64{settings_.jitter_ms} * 1000);
    }
    sample.value_32 = saturated<u32>(age(now_us, record.first_seen_us) / 1000000);
    return sample;
}

}  // namespace veskaloom::edgesim
