#pragma once
// Steps shared by the link's source files; not part of the link's interface.

#include <limits>
#include <string_view>

#include "agent/link/link.hpp"
#include "base/clock.hpp"
#include "base/log.hpp"
#include "base/log_targets.hpp"

namespace veskaloom::link::detail {

using veskaloom::age;

inline constexpr std::string_view k_log_target = log::k_link_target;

inline u64 saturating_add(u64 a, u64 b) {
    const u64 sum = a + b;
    return sum < a ? std::numeric_limits<u64>::max() : sum;
}

// A monotonic millisecond time in microseconds, as keepalives carry it.
inline u64 to_micros(u64 ms) {
    return ms > std::numeric_limits<u64>::max() / 1000 ? std::numeric_limits<u64>::max() : ms * 1000;
}

inline u64 keepalive_interval(const Link& link) {
    return link.role == LinkRole::active ? link.timing.active_interval_ms : link.timing.standby_interval_ms;
}
inline u64 silence_limit(const Link& link) {
    return link.role == LinkRole::active ? link.timing.active_silence_ms : link.timing.standby_silence_ms;
}

// silent_at for the link's role: the first time past its silence limit since it last heard from
// its PoP.
inline void arm_silence(Link& link) {
    link.silent_at = saturating_add(saturating_add(link.last_rx, silence_limit(link)), 1);
}

// An authenticated datagram arrived: the silence counts again from `now`.
inline void heard_from_pop(Link& link, u64 now) {
    link.last_rx = now;
    arm_silence(link);
}

// Whether the link still lacks the PoP's session info: none assembled yet, or the PoP has
// announced another since.
inline bool info_wanted(const Link& link) {
    return !link.have_info_id || (link.pop_info_id && *link.have_info_id != *link.pop_info_id);
}

inline u16 clamp_inner_mtu(u16 mtu) {
    return mtu < k_min_inner_mtu ? k_min_inner_mtu : mtu > k_max_inner_mtu ? k_max_inner_mtu : mtu;
}

// Logs an event of this link with its PoP id when known.
void log_link(log::Level level, const Link& link, std::string_view message);

// The steps every failure takes: drop the sessions and any handshake, count the failure and
// set retry_at after a randomised exponential wait.
void fail_link(Link& link, u64 now, RandomSource& random, Backoff backoff);

// A keepalive that was answered or given up: after a full window, the loss figure is renewed.
void finish_loss_window(Link& link);
// Counts the oldest unanswered keepalive as lost.
void lose_oldest_keepalive(Link& link);

// Sends one round of MTU probes.
void send_mtu_probes(Link& link, u64 now);

// Handles a datagram read as the reply to the handshake in flight.
void handle_handshake_reply(Link& link, u64 now, LinkContext& context, ByteView datagram);

}  // namespace veskaloom::link::detail
