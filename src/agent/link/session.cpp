// Handshakes: starting, retrying and giving them up, and what a reply does to the link.

#include <fmt/format.h>

#include <algorithm>

#include "agent/link/link.hpp"
#include "agent/link/link_internal.hpp"

namespace veskaloom::link {

using namespace detail;

namespace {

// The only envelope version this agent speaks.
constexpr u8 k_envelope_version = 1;
constexpr VersionSet k_offered_versions{u32{1} << k_envelope_version};

void refuse(Link& link, u64 now, RandomSource& random, const Refusal& refusal) {
    log_link(log::Level::warn, link, fmt::format("PoP refused the agent: {}", refusal.debug_text()));
    link.refusal = refusal;
    switch (refusal.kind) {
        case Refusal::Kind::unsupported_version:
            link.events.push_back({LinkEvent::UnsupportedVersion{refusal.pop_versions}});
            link.state = LinkState::refused;
            fail_link(link, now, random, k_long_backoff);
            return;
        case Refusal::Kind::draining:
            link.draining = true;
            link.events.push_back({LinkEvent::Draining{true}});
            link.state = LinkState::backoff;
            fail_link(link, now, random, k_short_backoff);
            return;
        case Refusal::Kind::unknown_agent:
        case Refusal::Kind::suspended:
        case Refusal::Kind::other:
            link.events.push_back({LinkEvent::Refused{refusal}});
            link.state = LinkState::refused;
            fail_link(link, now, random, k_long_backoff);
            return;
    }
}

void accept(Link& link, u64 now, bool rekeying, const handshake::AcceptedSession& session) {
    if (rekeying) {
        if (link.current) {
            // The old session stays acceptable for a while: the PoP may still be sending on it.
            link.previous = std::move(link.current);
            link.previous_expires_at = saturating_add(now, k_previous_session_ms);
        }
        link.announce = to_micros(now);
    }

    SessionSlot& slot = link.current.emplace();
    slot.session_id = session.session_id;
    slot.mac_key = session.mac_key;
    link.rekey_at = saturating_add(now, k_rekey_interval_ms);

    link.timing = session.timing;
    link.default_mtu = clamp_inner_mtu(session.default_mtu);
    if (session.reflexive) link.reflexive = session.reflexive;
    link.pop_info_id = session.session_info_id;
    heard_from_pop(link, now);
    link.refusal.reset();

    if (rekeying) {
        link_send_keepalive(link, now);
        return;
    }

    link.sent_times.clear();
    link.window_received = 0;
    link.window_lost = 0;
    link.loss_permille = 0;
    link_send_keepalive(link, now);
    link.state = LinkState::up;
    link.up_since = now;
    link.down_since.reset();
    link.failures = 0;
    link.inner_mtu = link.default_mtu;
    link.have_info_id.reset();
    link.info_pages.clear();
    link.next_page_cursor = 0;
    link_request_session_info(link, now);
    send_mtu_probes(link, now);
    link.events.push_back({LinkEvent::Up{}});
}

// A handshake that timed out or could not be built. A rekey leaves the current session to carry
// on and waits before trying again; otherwise the link goes down and backs off.
void give_up_handshake(Link& link, u64 now, LinkContext& context) {
    link.handshake.reset();
    if (link.rekeying) {
        link.rekey_retry_at = saturating_add(now, k_rekey_retry_ms);
        // A rekey that fell due by the session's age waits as well.
        link.rekey_at = std::max(link.rekey_at, link.rekey_retry_at);
        return;
    }
    link.refusal.reset();
    link.state = LinkState::backoff;
    fail_link(link, now, context.random, k_short_backoff);
    link.events.push_back({LinkEvent::Down{LinkDownReason::handshake_timeout()}});
}

}  // namespace

void link_start_handshake(Link& link, u64 now, LinkContext& context, bool rekeying, u32 attempt) {
    if (!link.pop.id) return;

    handshake::InitiationPayload payload;
    payload.timestamp = handshake::tai64n_timestamp(context.timestamps.next(handshake::read_wall_clock()));
    payload.versions = k_offered_versions;
    payload.name = std::string(context.agent_name);
    payload.role = static_cast<u8>(link.role);
    payload.link_epoch = link.epoch;

    auto initiation = handshake::build_handshake_initiation(context.agent_private_key, link.pop.key,
                                                            *link.pop.id, payload, context.random);
    if (!initiation) {
        log_link(log::Level::warn, link,
                 fmt::format("could not build handshake: {}", initiation.error().text()));
        // An initiation that cannot be built fails the attempt at once. A PoP key of low order
        // fails every build, so retrying at the next timer call would spin.
        link.rekeying = rekeying;
        give_up_handshake(link, now, context);
        return;
    }
    link.outgoing.push_back(std::move(initiation->datagram));
    ++link.counters.initiations_sent;
    link.handshake.emplace(std::move(initiation->state));
    link.handshake_retry_at = saturating_add(now, k_handshake_retry_ms);
    link.attempts = attempt + 1;
    link.rekeying = rekeying;
}

void link_handshake_retry(Link& link, u64 now, LinkContext& context) {
    if (!link.handshake) {
        link_start_handshake(link, now, context, false, 0);
        return;
    }
    if (now < link.handshake_retry_at) return;

    // A link that keeps failing gives each attempt fewer initiations.
    const u32 limit =
        link.failures >= k_tired_failures ? k_tired_handshake_attempts : k_fresh_handshake_attempts;
    if (link.attempts < limit) {
        link_start_handshake(link, now, context, link.rekeying, link.attempts);
        return;
    }

    give_up_handshake(link, now, context);
}

namespace detail {

void handle_handshake_reply(Link& link, u64 now, LinkContext& context, ByteView datagram) {
    auto reply = handshake::parse_handshake_reply(*link.handshake, datagram);
    if (!reply) {
        // These mean the datagram was not a reply to this initiation at all.
        using Kind = handshake::HandshakeError::Kind;
        const Kind kind = reply.error().kind;
        if (kind != Kind::packet && kind != Kind::unexpected_message && kind != Kind::sender_index_mismatch) {
            log_link(log::Level::debug, link,
                     fmt::format("handshake response rejected: {}", reply.error().text()));
        }
        return;
    }

    const bool rekeying = link.rekeying;
    link.handshake.reset();

    if (const auto* refusal = std::get_if<Refusal>(&*reply)) {
        refuse(link, now, context.random, *refusal);
        return;
    }
    const auto& session = std::get<handshake::AcceptedSession>(*reply);
    if (session.envelope_version != k_envelope_version) {
        log_link(log::Level::warn, link,
                 fmt::format("PoP chose envelope version {}", session.envelope_version));
        const u8 v = session.envelope_version;
        const VersionSet chosen{v >= 1 && v <= 31 ? u32{1} << v : 0};
        link.events.push_back({LinkEvent::UnsupportedVersion{chosen}});
        link.state = LinkState::refused;
        fail_link(link, now, context.random, k_long_backoff);
        return;
    }
    accept(link, now, rekeying, session);
}

}  // namespace detail
}  // namespace veskaloom::link
