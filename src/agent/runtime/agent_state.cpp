/*
 * Reduces what the link manager knows to a single AgentState and words the user-facing event for a
 * change between two of them. No state is kept here: the caller passes the manager and the time to
 * derive_agent_state, remembers the previous result, and gives both states to state_change_event.
 * The order of the tests in the derivation matters, since several conditions can hold at once and
 * the first one decides.
 */
#include "agent/runtime/agent_state.hpp"

#include <algorithm>

namespace veskaloom::runtime {

namespace {

using link::LinkState;

// A refusal leaves a link in state refused until its long backoff ends; closed is what shutdown
// leaves. Either way the PoP does not serve this agent now.
bool refused_or_closed(const link::Link& link) {
    return link.state == LinkState::refused || link.state == LinkState::closed;
}

bool refused_as_suspended(const link::Link& link) {
    return link.refusal && link.refusal->kind == link::Refusal::Kind::suspended;
}

}  // namespace

std::string_view agent_state_name(AgentState state) {
    switch (state) {
        case AgentState::selecting: return "selecting";
        case AgentState::connecting: return "connecting";
        case AgentState::serving: return "serving";
        case AgentState::isolated: return "isolated";
        case AgentState::unclaimed: return "unclaimed";
        case AgentState::suspended: return "suspended";
        case AgentState::update_required: return "update_required";
    }
    // The switch names each enumerator, so this is reached only by a value outside the enum.
    return "connecting";
}

AgentState derive_agent_state(const linkmgr::LinkManager& manager, u64 now) {
    if (manager.version_refused()) return AgentState::update_required;
    // An active link can exist without being up, so its state is tested as well as the pointer.
    if (const link::Link* active = manager.active_link(); active && active->state == LinkState::up)
        return AgentState::serving;
    if (!manager.measured()) return AgentState::selecting;
    const auto links = manager.links();
    // all_of is true for an empty range, so without the empty test an agent with no links would be
    // reported as unclaimed.
    if (!links.empty() && std::all_of(links.begin(), links.end(), refused_or_closed))
        return std::any_of(links.begin(), links.end(), refused_as_suspended) ? AgentState::suspended
                                                                             : AgentState::unclaimed;
    // A manager that never had a connectivity change counts from its creation. With a loss at
    // 50000 ms the state is connecting up to 79999 and isolated from 80000.
    const u64 unserved_since = manager.last_connectivity_change().value_or(manager.created());
    return now < unserved_since + k_isolated_after_ms ? AgentState::connecting : AgentState::isolated;
}

std::optional<UiEventText> state_change_event(std::optional<AgentState> from, AgentState to,
                                              std::string_view location, bool claimed) {
    // An empty `from` equals no state, so the first tick can raise an event too.
    if (from == to) return std::nullopt;
    switch (to) {
        case AgentState::serving:
            return UiEventText{"online",
                               EventLevel::good,
                               "Online through " + std::string(location),
                               {{"location", location}}};
        case AgentState::isolated:
            return UiEventText{"offline", EventLevel::problem, "Cannot reach any location", nullptr};
        case AgentState::suspended:
            return UiEventText{"paused", EventLevel::problem, "The account is paused", nullptr};
        case AgentState::update_required:
            return UiEventText{"update_needed", EventLevel::problem, "Veskaloom needs an update", nullptr};
        case AgentState::unclaimed:
            // For an agent without a claim this state is expected, so it gets no event of its own
            // and falls to the test below.
            if (claimed)
                return UiEventText{"not_known_yet", EventLevel::warning,
                                   "Our network does not know this PC yet", nullptr};
            break;
        case AgentState::selecting:
        case AgentState::connecting: break;
    }
    // Reached for selecting, connecting and unclaimed without a claim. Serving to connecting
    // reports the loss, while isolated to connecting raises nothing.
    if (from == AgentState::serving)
        return UiEventText{"offline", EventLevel::warning, "Connection lost; reconnecting", nullptr};
    return std::nullopt;
}

}  // namespace veskaloom::runtime
