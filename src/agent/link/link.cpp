/*
 * Moves a link through its states as time passes. link_open chooses between discovery and a
 * handshake, link_on_timer does what is due in the present state, and link_next_wakeup tells the
 * owner when to call the timer again, so the two must agree on their deadlines. Every failure
 * handled here goes through fail_link, which drops the sessions and sets retry_at; the caller sets
 * the state and raises the event itself. Once retry_at has passed, the timer calls link_open again
 * and the cycle restarts.
 */
#include "agent/link/link.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "agent/link/link_internal.hpp"

namespace veskaloom::link {

using namespace detail;

Link::Link(LinkTarget target, u64 socket, u64 index, u64 link_epoch, u64 now)
    : pop(std::move(target)), socket_id(socket), pop_index(index), epoch(link_epoch), down_since(now) {}

void link_open(Link& link, u64 now, LinkContext& context) {
    // An id learned by discovery stays in the link, so a retry after a backoff goes straight to
    // the handshake.
    if (link.pop.id) {
        link.state = LinkState::handshaking;
        link_start_handshake(link, now, context, false, 0);
    } else {
        link.state = LinkState::discovering;
        link_send_discovery(link, now, context.random);
    }
}

void link_assign_role(Link& link, LinkRole role, u64 epoch, u64 now) {
    // Compared before the fields are overwritten below, or no change would ever be seen.
    const bool changed = link.role != role || link.epoch != epoch;
    // A standby only had to hear from its PoP within the standby limit; counting its silence
    // against the far shorter active limit from an old echo would take it down at once. Its
    // silence counts from its promotion instead.
    if (role == LinkRole::active && link.role != LinkRole::active) link.last_rx = std::max(link.last_rx, now);
    link.role = role;
    link.epoch = epoch;
    // Must follow the new role, because the silence limit is chosen by role.
    arm_silence(link);
    if (changed && link.state == LinkState::up) link_send_keepalive(link, now);
}

namespace detail {

void log_link(log::Level level, const Link& link, std::string_view message) {
    if (!log::enabled(level, k_log_target)) return;
    if (link.pop.id) {
        log::dispatch(level, k_log_target, message, {{"pop", *link.pop.id}});
    } else {
        log::dispatch(level, k_log_target, message, {});
    }
}

// Leaves state and events to the caller.
void fail_link(Link& link, u64 now, RandomSource& random, Backoff backoff) {
    link.current.reset();
    link.previous.reset();
    link.handshake.reset();
    link.probe_state = ProbeState::not_probing;
    link.up_since.reset();
    // Kept from the first failure on, so that repeated failures do not shorten the outage it
    // measures.
    if (!link.down_since) link.down_since = now;

    // The count before this failure is used, so the first wait is the plain base. With base 1000
    // and cap 30000, no earlier failure gives 1000 ms and five give 32000, cut to 30000; the
    // factor then makes that 15 to 45 s.
    const u32 earlier = link.failures;
    if (link.failures != std::numeric_limits<u32>::max()) ++link.failures;

    // A factor between 0.5 and 1.5 spreads the retries of many agents; without randomness the
    // shortest wait is the safe choice.
    u64 factor = 500;
    std::array<u8, 2> bytes{};
    if (random.fill(bytes)) factor = 500 + load_be16(bytes.data()) % 1001;
    const u64 wait = std::min(backoff.base_ms << std::min<u32>(earlier, 16), backoff.cap_ms);
    link.retry_at = saturating_add(now, wait * factor / 1000);
}

}  // namespace detail

namespace {

// Silence is tested first and returns, since fail_link takes away the session that the later steps
// work with.
void on_timer_up(Link& link, u64 now, LinkContext& context) {
    if (now >= link.silent_at) {
        log_link(log::Level::info, link, fmt::format("link silent for {} ms: down", silence_limit(link)));
        link.state = LinkState::backoff;
        fail_link(link, now, context.random, k_short_backoff);
        link.events.push_back({LinkEvent::Down{LinkDownReason::silent()}});
        return;
    }

    // The oldest entry is in front, so the first one younger than the limit ends the loop.
    while (!link.sent_times.empty() && age(now, link.sent_times.front()) >= k_keepalive_lost_ms) {
        lose_oldest_keepalive(link);
    }

    if (now >= link.keepalive_at) link_send_keepalive(link, now);

    // From here on, datagrams that still carry the old session id are dropped as unknown_session.
    if (link.previous && now >= link.previous_expires_at) link.previous.reset();

    if (link.probe_state != ProbeState::not_probing && now >= link.probe_round_at) {
        // Read before probe_state is reset on the next line.
        const bool answered = link.probe_state == ProbeState::answered;
        link.probe_state = ProbeState::not_probing;
        u16 mtu = 0;
        if (answered) {
            mtu = clamp_inner_mtu(link.largest_answered);
        } else {
            mtu = clamp_inner_mtu(link.default_mtu);
            log_link(log::Level::warn, link, fmt::format("no MTU probe was answered; using {}", mtu));
        }
        if (mtu != link.inner_mtu) {
            link.inner_mtu = mtu;
            link.events.push_back({LinkEvent::InnerMtu{mtu}});
        }
        // Set even when the value did not change, and before the keepalive is queued, so that this
        // keepalive already carries the MTU. handle_echo clears it.
        link.announce = to_micros(now);
        link_send_keepalive(link, now);
    }

    if (info_wanted(link) && now >= link.info_retry_at) link_request_session_info(link, now);

    const bool rekey_due = link.current && !link.handshake && now >= link.rekey_retry_at &&
                           (now >= link.rekey_at || link.current->send_counter > k_rekey_counter);
    if (rekey_due) {
        log_link(log::Level::debug, link, "rekeying");
        link_start_handshake(link, now, context, true, 0);
    } else if (link.handshake && link.rekeying && now >= link.handshake_retry_at) {
        link_handshake_retry(link, now, context);
    }
}

}  // namespace

void link_on_timer(Link& link, u64 now, LinkContext& context) {
    switch (link.state) {
        case LinkState::idle:
        case LinkState::closed: return;
        case LinkState::discovering:
            // Pings repeat every second for as long as the PoP stays unknown.
            if (now >= link.ping_at) link_send_discovery(link, now, context.random);
            return;
        // There is no deadline check here, so this runs on every timer call in this state.
        case LinkState::handshaking: link_handshake_retry(link, now, context); return;
        case LinkState::backoff:
        case LinkState::refused:
            if (now >= link.retry_at) link_open(link, now, context);
            return;
        case LinkState::up: on_timer_up(link, now, context); return;
    }
}

u64 link_next_wakeup(const Link& link, u64 now) {
    switch (link.state) {
        case LinkState::idle:
        case LinkState::closed: return saturating_add(now, k_idle_wakeup_ms);
        case LinkState::discovering: return link.ping_at;
        case LinkState::handshaking: return link.handshake ? link.handshake_retry_at : now;
        case LinkState::backoff:
        case LinkState::refused: return link.retry_at;
        case LinkState::up: break;
    }

    // Up: the earliest of everything that may fall due, and never more than a second away.
    u64 wakeup = saturating_add(now, 1000);
    // Lost keepalives and the counter limit for a rekey have no deadline of their own below; the
    // one-second ceiling gets them looked at.
    const auto consider = [&](u64 at) { wakeup = std::min(wakeup, at); };
    consider(link.keepalive_at);
    consider(link.silent_at);
    if (link.probe_state != ProbeState::not_probing) consider(link.probe_round_at);
    if (link.handshake) consider(link.handshake_retry_at);
    if (info_wanted(link)) consider(link.info_retry_at);
    if (link.current) consider(link.rekey_at);
    if (link.previous) consider(link.previous_expires_at);
    return wakeup;
}

}  // namespace veskaloom::link
