#pragma once
// The agent's state as users see it, derived afresh from the link manager on every tick and for
// every status document, and the user-facing event each change of it raises.

#include <optional>
#include <string>
#include <string_view>

#include "agent/linkmgr/link_manager.hpp"
#include "agent/runtime/event_log.hpp"
#include "base/bytes.hpp"

namespace veskaloom::runtime {

enum class AgentState : u8 {
    selecting = 0,  // the first choice of PoPs is not made yet
    connecting = 1,
    serving = 2,  // the active link is up: players can join
    isolated = 3,
    unclaimed = 4,  // every PoP refused the agent's key
    suspended = 5,
    update_required = 6,
};

// Without an active link that is up, "connecting" turns into "isolated" after this long.
inline constexpr u64 k_isolated_after_ms = 30000;

// "selecting", "connecting", "serving", "isolated", "unclaimed", "suspended", "update_required"
std::string_view agent_state_name(AgentState state);

// First match wins: an edge that no longer speaks this agent's version; the active link up; the
// first choice not made; every link refused (suspended when one refusal says so, else unknown
// agent); connecting for 30 s after the manager last lost or never had a link up, then
// isolated.
AgentState derive_agent_state(const linkmgr::LinkManager& manager, u64 now);

// A user-facing event before it is pushed.
struct UiEventText {
    EventKind kind;
    EventLevel level = EventLevel::info;
    std::string text;
    nlohmann::json data;
};

// The event a change from `from` (none before the first tick) to `to` raises, if any.
// `location` is the name of the active link's PoP; `claimed` whether the agent has a claim.
std::optional<UiEventText> state_change_event(std::optional<AgentState> from, AgentState to,
                                              std::string_view location, bool claimed);

}  // namespace veskaloom::runtime
