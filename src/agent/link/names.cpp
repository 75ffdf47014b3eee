/*
 * Gives the link's enumerations their fixed texts and adds up the drop counters. The switches have
 * no default case, so a compiler can warn about an enumerator left out; the return after each one
 * answers for a value outside the enumeration.
 */
#include <fmt/format.h>

#include "agent/link/link.hpp"

namespace veskaloom::link {

std::string_view state_name(LinkState state) {
    switch (state) {
        case LinkState::idle: return "idle";
        case LinkState::discovering: return "discovering";
        case LinkState::handshaking: return "handshaking";
        case LinkState::up: return "up";
        case LinkState::backoff: return "backoff";
        case LinkState::refused: return "refused";
        case LinkState::closed: return "closed";
    }
    return "idle";
}

// Every value other than active reads as standby, the same split that keepalive_interval and
// silence_limit make.
std::string_view role_name(LinkRole role) { return role == LinkRole::active ? "active" : "standby"; }

std::string_view drop_reason_text(PacketDropReason reason) {
    switch (reason) {
        case PacketDropReason::malformed: return "malformed";
        case PacketDropReason::bad_version: return "bad_version";
        case PacketDropReason::bad_mac: return "bad_mac";
        case PacketDropReason::replay: return "replay";
        case PacketDropReason::unknown_session: return "unknown_session";
        case PacketDropReason::unexpected: return "unexpected";
    }
    return "malformed";
}

u64 DropCounts::total() const {
    u64 sum = 0;
    for (u64 count : counts_) sum += count;
    return sum;
}

// close_reason is printed for closed_by_pop alone; the other kinds leave it at its default.
std::string LinkDownReason::debug_text() const {
    switch (kind) {
        case Kind::closed_by_pop: return fmt::format("ClosedByPop({})", proto::debug_text(close_reason));
        case Kind::silent: return "Silent";
        case Kind::handshake_timeout: return "HandshakeTimeout";
    }
    return "Silent";
}

}  // namespace veskaloom::link
