// What the link sends: control messages on its session, discovery pings, keepalives, page
// requests, MTU probes, the close, and sealed player data for the runtime.

#include <fmt/format.h>

#include <algorithm>

#include "agent/link/link.hpp"
#include "agent/link/link_internal.hpp"

namespace veskaloom::link {

using namespace detail;

namespace {

constexpr std::size_t k_ping_buffer = 64;

proto::MacKeyView key_of(const SessionSlot& slot) {
    return proto::MacKeyView(slot.mac_key.data(), proto::k_mac_key_len);
}

}  // namespace

// Encodes the message into an authenticated datagram and leaves it on link.outgoing for the caller
// to collect. False means nothing was queued and the slot is unchanged: there is no current
// session, the counter has reached its maximum, or encoding failed. link_seal_data() draws on the
// same counter, so control and data share one run of numbers in the lane.
bool link_send_control(Link& link, const proto::Message& message) {
    if (!link.current) return false;
    SessionSlot& slot = *link.current;
    if (slot.send_counter >= proto::k_max_sequence_counter) return false;

    // The counter moves only once the message is sealed, so the PoP never sees a gap.
    const u64 counter = slot.send_counter + 1;
    ByteBuffer datagram(proto::k_max_datagram_len);
    auto written = proto::encode_authenticated_control(
        message, slot.session_id, proto::make_sequence(slot.send_lane, counter), key_of(slot), datagram);
    if (!written) {
        VK_DEBUG(k_log_target, fmt::format("control encode failed: {}", written.error().text()));
        return false;
    }
    slot.send_counter = counter;
    datagram.resize(*written);
    link.outgoing.push_back(std::move(datagram));
    return true;
}

void link_send_discovery(Link& link, u64 now, RandomSource& random) {
    // Set before anything can fail, so a failed random draw or encode also waits a full interval.
    link.ping_at = saturating_add(now, k_discovery_interval_ms);
    auto token = random.next_u64();
    if (!token) return;
    ByteBuffer datagram(k_ping_buffer);
    auto written =
        proto::encode_unauthenticated_control(proto::Ping{*token, proto::k_min_ping_padding}, datagram);
    if (!written) return;
    datagram.resize(*written);
    link.outgoing.push_back(std::move(datagram));
    // Only the newest token is remembered; an earlier ping still unanswered is forgotten here.
    link.ping = OutstandingPing{*token};
}

void link_send_keepalive(Link& link, u64 now) {
    proto::Keepalive keepalive;
    keepalive.active = link.role == LinkRole::active;
    keepalive.epoch = link.epoch;
    keepalive.send_time_us = to_micros(now);
    keepalive.srtt_us = link.srtt.value_or(0);
    keepalive.loss_permille = link.loss_permille;
    if (link.announce) keepalive.inner_mtu = link.inner_mtu;
    keepalive.rttvar_us = link.rttvar;
    // On failure keepalive_at and the loss bookkeeping stay as they were, so the keepalive remains
    // due.
    if (!link_send_control(link, keepalive)) return;

    link.keepalive_at = saturating_add(now, keepalive_interval(link));
    ++link.counters.keepalives_sent;
    // Makes room before the push, so this function never grows sent_times past
    // k_max_unanswered_keepalives.
    if (link.sent_times.size() >= k_max_unanswered_keepalives) lose_oldest_keepalive(link);
    link.sent_times.push_back(now);
}

void link_request_session_info(Link& link, u64 now) {
    std::vector<u16> pages = proto::missing_session_info_pages(link.info_pages);
    // With no page listed as missing, page 0 is still asked for.
    if (pages.empty()) pages.push_back(0);
    if (pages.size() > k_max_page_requests) pages.resize(k_max_page_requests);
    // The cursor is one past the last page asked for: after pages 3, 4 and 5 it is 6. 65535 stays
    // as it is, because the cast would wrap 65536 to 0.
    link.next_page_cursor = pages.back() == 65535 ? 65535 : static_cast<u16>(pages.back() + 1);
    for (u16 page : pages) link_send_control(link, proto::PageRequest{page});
    link.info_retry_at = saturating_add(now, k_page_request_retry_ms);
}

void link_close(Link& link, CloseReason reason) {
    // The close is sealed with the current session's key, so it must be queued before the slot is
    // reset. It stays in link.outgoing; a second call finds no session and queues nothing.
    if (link.current) link_send_control(link, proto::Close{reason});
    link.current.reset();
    link.previous.reset();
    link.handshake.reset();
    link.state = LinkState::closed;
}

std::optional<std::size_t> link_seal_data(Link& link, ByteView packet, MutableByteView out) {
    if (link.state != LinkState::up || !link.current) return std::nullopt;
    SessionSlot& slot = *link.current;
    if (slot.send_counter >= proto::k_max_sequence_counter) return std::nullopt;
    if (packet.size() > proto::k_max_payload_len) return std::nullopt;

    proto::EnvelopeHeader header;
    header.kind = proto::EnvelopeKind::from_agent;
    header.session_id = slot.session_id;
    header.sequence = proto::make_sequence(slot.send_lane, slot.send_counter + 1);
    auto written = proto::encode_envelope(header, packet, out);
    if (!written) return std::nullopt;
    if (!proto::seal_envelope(key_of(slot), out.first(*written))) return std::nullopt;

    // Moves only after sealing succeeded, so a failed call leaves its number for the next packet.
    ++slot.send_counter;
    ++link.counters.data_packets_sent;
    link.counters.data_bytes_sent += packet.size();
    return *written;
}

namespace detail {

void send_mtu_probes(Link& link, u64 now) {
    const u32 first = link.next_probe_id;
    // Probe ids run in step with the size table: if first is 10, size i goes out under id 10 + i,
    // so an id minus first_probe_id gives back the size.
    for (std::size_t i = 0; i < k_mtu_probe_sizes.size(); ++i) {
        link_send_control(link, proto::MtuProbe{first + static_cast<u32>(i), k_mtu_probe_sizes[i]});
    }
    link.next_probe_id = first + static_cast<u32>(k_mtu_probe_sizes.size());
    link.probe_round_at = saturating_add(now, k_mtu_probe_round_ms);
    link.first_probe_id = first;
    link.probe_state = ProbeState::probing;
}

void finish_loss_window(Link& link) {
    const u32 total = link.window_received + link.window_lost;
    if (total < k_loss_window) return;
    // Widened to 64 bits so the product cannot overflow. With 95 received and 5 lost in a full
    // window, 5 * 1000 / 100 gives 50 permille.
    link.loss_permille = static_cast<u16>(u64{link.window_lost} * 1000 / total);
    link.window_received = 0;
    link.window_lost = 0;
}

void lose_oldest_keepalive(Link& link) {
    // The caller makes sure sent_times is not empty; pop_front() on an empty queue is undefined.
    link.sent_times.pop_front();
    ++link.window_lost;
    ++link.keepalives_lost;
    finish_loss_window(link);
}

}  // namespace detail
}  // namespace veskaloom::link
