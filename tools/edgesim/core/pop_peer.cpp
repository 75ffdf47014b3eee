/*
 * Runs the PoP's end of the protocol without doing any I/O. receive sends datagrams with session
 * id 0 to the ping and handshake handling; others must pass the session, MAC, kind, lane and
 * replay checks before their payload is queued as a player packet or handled as control. Sessions
 * are created only by an accepted handshake in answer_initiation. Replies and player packets
 * collect in outbox_ and player_packets_ until the owner takes them. What a session sends goes to
 * the address of the last datagram that passed its checks.
 */
#include "edgesim/core/pop_peer.hpp"

#include <algorithm>

#include "base/overloaded.hpp"

namespace veskaloom::edgesim {

namespace {

// The agent's lane and the PoP's data lane are both 0 but run in opposite directions, so their
// counters never mix.
constexpr u8 k_agent_lane = 0;
constexpr u8 k_data_lane = 0;
constexpr u8 k_control_lane = 1;

// The view borrows the session's key and must not outlive the session.
proto::MacKeyView key_of(const PopSession& session) {
    return proto::MacKeyView(session.mac_key.data(), proto::k_mac_key_len);
}

}  // namespace

// Lays endpoints out first and fills each page's remaining room with addresses. With 14 endpoints
// at 6 per page, the pages take 6, 6 and 2, and further pages follow only if addresses are left.
// The loop body runs before its test, so an empty table still gives one empty page. Records left
// when the page limit is reached appear on no page.
std::vector<TunnelTable::Page> TunnelTable::pages() const {
    constexpr std::size_t address_len = proto::RecordFormat<proto::AddressRecord>::stride;
    // A setting of 0 is read as 1; otherwise the endpoints would never run down and the loop would
    // stop only at the page limit.
    const std::size_t per_page = std::max<std::size_t>(endpoints_per_page, 1);
    std::span<const proto::EndpointRecord> endpoints_left(endpoints);
    std::span<const proto::AddressRecord> addresses_left(addresses);
    std::vector<Page> laid_out;
    do {
        proto::SessionInfoPage page;
        page.endpoints = endpoints_left.first(std::min(per_page, endpoints_left.size()));
        // Measured with the endpoints in place and no addresses yet. If 100 bytes were then left
        // and an address record took 8, the page would take 12 addresses.
        const std::size_t used = proto::message_encoded_len(proto::Message{page});
        // Endpoints that fill the payload or exceed it leave room 0; a plain subtraction would
        // wrap to a huge number.
        const std::size_t room = used < proto::k_max_payload_len ? proto::k_max_payload_len - used : 0;
        const std::size_t address_count = std::min(addresses_left.size(), room / address_len);
        laid_out.push_back(
            {endpoints_left.first(page.endpoints.size()), addresses_left.first(address_count)});
        endpoints_left = endpoints_left.subspan(page.endpoints.size());
        addresses_left = addresses_left.subspan(address_count);
    } while ((!endpoints_left.empty() || !addresses_left.empty()) &&
             laid_out.size() < proto::k_max_session_info_pages);
    return laid_out;
}

PopPeer::PopPeer(PopConfig config, RandomSource& random) : config_(std::move(config)), random_(random) {
    if (auto key = handshake::x25519_public_key(handshake::key_view(config_.private_key))) public_key_ = *key;
}

// Looks up without expiring anything, so it can still return a superseded session whose time has
// run out; find_session is the lookup that removes those.
const PopSession* PopPeer::session(u64 id) const {
    const auto found = sessions_.find(id);
    return found == sessions_.end() ? nullptr : &found->second;
}

// Newest across all agent keys, not per agent.
const PopSession* PopPeer::latest_session() const {
    return newest_session_ ? session(*newest_session_) : nullptr;
}

// Expiry happens only here, when a datagram names the session. One superseded at 5000 is still
// found at 34999 and erased at 35000. `now` must not run backwards: the unsigned difference would
// wrap and expire the session at once.
PopSession* PopPeer::find_session(u64 now, u64 id) {
    const auto found = sessions_.find(id);
    if (found == sessions_.end()) return nullptr;
    const PopSession& session = found->second;
    if (session.superseded_at && now - *session.superseded_at >= k_superseded_session_ms) {
        sessions_.erase(found);
        return nullptr;
    }
    return &found->second;
}

void PopPeer::receive(u64 now, PeerAddress from, ByteView datagram) {
    auto envelope = proto::decode_envelope(datagram);
    if (!envelope) {
        ++drops_.malformed;
        return;
    }
    const proto::EnvelopeHeader& header = envelope->header;
    if (header.session_id == 0) {
        receive_unauthenticated(now, from, datagram);
        return;
    }

    PopSession* session = find_session(now, header.session_id);
    if (session == nullptr) {
        ++drops_.unknown_session;
        return;
    }
    // The MAC is checked before the datagram may change anything in the session. A failed check
    // and a mismatch are counted alike.
    auto mac = proto::verify_envelope_mac(key_of(*session), datagram);
    if (!mac || *mac != proto::MacCheck::match) {
        ++drops_.bad_mac;
        return;
    }
    const bool agent_kind =
        header.kind == proto::EnvelopeKind::from_agent || header.kind == proto::EnvelopeKind::control;
    if (!agent_kind || proto::sequence_lane(header.sequence) != k_agent_lane) {
        ++drops_.unexpected;
        return;
    }
    // accept also records the counter, so it must follow the MAC check: an unverified high counter
    // would move the window ahead and shut out genuine datagrams.
    if (!session->agent_counters.accept(proto::sequence_counter(header.sequence))) {
        ++drops_.replay;
        return;
    }
    session->last_rx = now;
    // Replies follow the agent when its address changes. This happens before the control message
    // is decoded, so even a malformed one updates the address.
    session->agent = from;

    if (header.kind == proto::EnvelopeKind::from_agent) {
        // The packet is copied because the queue outlives the caller's datagram.
        player_packets_.push_back(
            {session->id, ByteBuffer(envelope->payload.begin(), envelope->payload.end())});
        return;
    }
    auto message = proto::decode_message(envelope->payload);
    if (!message) {
        ++drops_.malformed;
        return;
    }
    receive_control(*session, *message, datagram.size());
}

void PopPeer::receive_unauthenticated(u64 now, PeerAddress from, ByteView datagram) {
    auto packet = proto::decode_control_packet(datagram);
    if (!packet) {
        ++drops_.malformed;
        return;
    }
    std::visit(Overloaded{
                   [&](const proto::Ping& ping) {
                       send_unauthenticated(from, proto::Pong{ping.token, config_.pop_id, config_.pong_flag});
                   },
                   [&](const proto::HandshakeInitiationMsg&) { answer_initiation(now, from, datagram); },
                   [&](const auto&) { ++drops_.unexpected; },
               },
               packet->message);
}

// Reads the initiation, checks its timestamp, then answers as answer_ says. The timestamp is
// stored before the answer is chosen, so an initiation that is ignored, refused or of an
// unsupported version uses its timestamp up too.
void PopPeer::answer_initiation(u64 now, PeerAddress from, ByteView datagram) {
    ++initiations_;
    auto initiation = handshake::read_handshake_initiation(config_.private_key, config_.pop_id, datagram);
    if (!initiation) {
        ++drops_.handshake_rejected;
        return;
    }
    // A replayed initiation must not open a session again.
    auto [last, fresh] =
        last_timestamps_.try_emplace(initiation->agent_public_key, initiation->payload.timestamp);
    // A key seen for the first time is stored by try_emplace and needs no comparison. For a known
    // key an equal timestamp is rejected as well as an earlier one.
    if (!fresh) {
        if (initiation->payload.timestamp <= last->second) {
            ++drops_.handshake_rejected;
            return;
        }
        last->second = initiation->payload.timestamp;
    }

    // Comes before the version check so that a silent PoP does not send the version error either.
    if (answer_.kind == HandshakeAnswer::Kind::ignore) return;
    // One common bit is enough. With the default set 2 (bit 1), an agent offering 6 gives 6 & 2 =
    // 2 and goes on; one offering 4 gives 0 and gets the error.
    if ((initiation->payload.versions.bits & config_.versions.bits) == 0) {
        send_unauthenticated(from, proto::ErrorMsg{proto::ErrorMsg::UnsupportedVersion{config_.versions}});
        return;
    }

    std::optional<ByteBuffer> reply;
    switch (answer_.kind) {
        case HandshakeAnswer::Kind::refuse:
            if (auto sealed = handshake::build_handshake_reply(*initiation, answer_.refusal, random_))
                reply = *sealed;
            break;
        case HandshakeAnswer::Kind::raw_payload:
            if (auto sealed = handshake::seal_handshake_reply(*initiation, answer_.payload, random_))
                reply = *sealed;
            break;
        // The session is built locally, and each failure returns before sessions_ is touched, so a
        // handshake that cannot be answered leaves the agent's older sessions in force.
        case HandshakeAnswer::Kind::accept: {
            PopSession session;
            u64 id = 0;
            // Id 0 is drawn again because receive takes it to mean a datagram without a session.
            while (id == 0) {
                auto drawn = random_.next_u64();
                if (!drawn) return;
                id = *drawn;
            }
            if (!random_.fill(session.mac_key.view())) return;

            handshake::AcceptedSession accepted;
            accepted.session_id = id;
            accepted.mac_key = session.mac_key;
            accepted.envelope_version = config_.envelope_version;
            accepted.timing = config_.timing;
            if (config_.send_reflexive) accepted.reflexive = from;
            accepted.session_info_id = tunnels_.id;
            accepted.default_mtu = config_.default_mtu;
            auto sealed = handshake::build_handshake_reply(*initiation, accepted, random_);
            if (!sealed) return;
            reply = *sealed;

            // Runs before the insertion, so the new session does not mark itself. Sessions already
            // marked keep their first time: one replaced at 1000 and again at 20000 still expires
            // at 31000.
            for (auto& [other_id, other] : sessions_) {
                if (other.agent_key == initiation->agent_public_key && !other.superseded_at)
                    other.superseded_at = now;
            }
            session.id = id;
            session.agent_key = initiation->agent_public_key;
            session.agent = from;
            session.agent_name = initiation->payload.name;
            session.role = initiation->payload.role;
            session.epoch = initiation->payload.link_epoch;
            session.established = now;
            session.last_rx = now;
            sessions_.insert_or_assign(id, std::move(session));
            newest_session_ = id;
            break;
        }
        case HandshakeAnswer::Kind::ignore: return;
    }
    if (reply) outbox_.push_back({from, std::move(*reply)});
}

// The session must be an entry of sessions_, since the replies go through send_control, which
// looks it up by id.
void PopPeer::receive_control(PopSession& session, const proto::Message& message, std::size_t datagram_size) {
    std::visit(Overloaded{
                   [&](const proto::Keepalive& keepalive) {
                       ++session.keepalives;
                       session.last_keepalive = keepalive;
                       session.epoch = keepalive.epoch;
                       proto::KeepaliveEcho echo;
                       // The agent's own send time goes back unchanged, so it can be compared with
                       // the agent's own clock.
                       echo.send_time_us = keepalive.send_time_us;
                       echo.draining = config_.draining;
                       // receive has just set this to the address the keepalive came from.
                       echo.reflexive = session.agent;
                       echo.session_info_id = tunnels_.id;
                       send_control(session.id, echo);
                   },
                   [&](const proto::MtuProbe& probe) {
                       ++session.mtu_probes;
                       // Compares the size of the whole datagram as received, not the size the
                       // probe claims. A probe that is too large is counted but gets no answer.
                       if (datagram_size <= config_.path_mtu)
                           send_control(session.id, proto::MtuProbeAck{probe.probe_id, probe.size});
                   },
                   [&](const proto::PageRequest& request) {
                       // Recorded before the range check, so a request for a page that does not
                       // exist is listed though it goes unanswered.
                       session.page_requests.push_back(request.page_index);
                       // Laid out anew for each request, so a table given to set_tunnels takes
                       // effect at once. The spans point into tunnels_, which must stay unchanged
                       // until the page is encoded.
                       const std::vector<TunnelTable::Page> pages = tunnels_.pages();
                       if (request.page_index >= pages.size()) return;
                       proto::SessionInfoPage page;
                       page.id = tunnels_.id;
                       page.page_index = request.page_index;
                       page.page_count = static_cast<u16>(pages.size());
                       page.endpoints = pages[request.page_index].endpoints;
                       page.addresses = pages[request.page_index].addresses;
                       send_control(session.id, page);
                   },
                   [&](const proto::Close& close) { session.closed_by_agent = close.reason; },
                   [&](const proto::TlvList&) { ++session.tlv_lists; },
                   [&](const auto&) { ++drops_.unexpected; },
               },
               message);
}

void PopPeer::send_unauthenticated(PeerAddress to, const proto::Message& message) {
    ByteBuffer datagram(proto::k_max_datagram_len);
    auto written = proto::encode_unauthenticated_control(message, datagram);
    // A message that cannot be encoded is dropped, and the caller is not told.
    if (!written) return;
    datagram.resize(*written);
    outbox_.push_back({to, std::move(datagram)});
}

bool PopPeer::send_control(u64 session_id, const proto::Message& message) {
    const auto found = sessions_.find(session_id);
    if (found == sessions_.end()) return false;
    PopSession& session = found->second;
    // Counters start at 1, as ReplayGuard refuses 0. The new value is stored only after encoding
    // succeeds, so a failure leaves no gap in the sequence.
    const u64 counter = session.send_counters[k_control_lane] + 1;
    ByteBuffer datagram(proto::k_max_datagram_len);
    auto written = proto::encode_authenticated_control(
        message, session.id, proto::make_sequence(k_control_lane, counter), key_of(session), datagram);
    if (!written) return false;
    session.send_counters[k_control_lane] = counter;
    datagram.resize(*written);
    outbox_.push_back({session.agent, std::move(datagram)});
    return true;
}

// Only queues the message: the session stays in sessions_ and goes on accepting datagrams.
bool PopPeer::close_session(u64 session_id, proto::CloseReason reason) {
    return send_control(session_id, proto::Close{reason});
}

bool PopPeer::send_player_packet(u64 session_id, ByteView packet) {
    const auto found = sessions_.find(session_id);
    if (found == sessions_.end()) return false;
    PopSession& session = found->second;
    const u64 counter = session.send_counters[k_data_lane] + 1;
    auto datagram = seal_with_sequence(session_id, proto::EnvelopeKind::to_agent,
                                       proto::make_sequence(k_data_lane, counter), packet);
    if (!datagram) return false;
    // Stored only once the packet is sealed, as in send_control. seal_with_sequence leaves the
    // counters alone, so this step falls to the caller.
    session.send_counters[k_data_lane] = counter;
    outbox_.push_back({session.agent, std::move(*datagram)});
    return true;
}

std::optional<ByteBuffer> PopPeer::seal_with_sequence(u64 session_id, proto::EnvelopeKind kind, u64 sequence,
                                                      ByteView payload) const {
    const PopSession* found = session(session_id);
    if (found == nullptr) return std::nullopt;
    proto::EnvelopeHeader header;
    header.kind = kind;
    header.session_id = session_id;
    header.sequence = sequence;
    ByteBuffer datagram(proto::k_envelope_header_len + payload.size());
    auto written = proto::encode_envelope(header, payload, datagram);
    // The order matters: seal_envelope works on the bytes that encode_envelope has written.
    if (!written || !proto::seal_envelope(key_of(*found), datagram)) return std::nullopt;
    return datagram;
}

}  // namespace veskaloom::edgesim
