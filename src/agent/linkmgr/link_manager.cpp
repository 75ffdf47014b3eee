/*
 * Keeps a small set of links to PoPs open and decides which of them is active. Each tick() sends
 * measurement probes, runs the links' timers, turns what they raised into ManagerEvents, then
 * drops dead links, opens new ones, may swap the weakest standby, and picks the active link last.
 * Datagrams arriving between ticks take the same event path, but a lost active link is replaced
 * only by the next tick. A socket id names a link for its whole life, while its position in links_
 * and its pop_index can change. Outgoing datagrams and events gather in outbox_ and events_.
 */
#include "agent/linkmgr/link_manager.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/log.hpp"
#include "base/log_targets.hpp"

namespace veskaloom::linkmgr {

namespace {

// Appends an event where g++ 12 -O2 cannot see how it was built: inlined after the building of
// one alternative, <variant>'s move constructor draws a false -Wmaybe-uninitialized about the
// members of all the others.
[[gnu::noinline]] void push_out_of_line(std::vector<ManagerEvent>& events, ManagerEvent event) {
    events.push_back(std::move(event));
}

constexpr std::string_view k_log_target = log::k_linkmgr_target;

using link::Link;
using link::LinkEvent;
using link::LinkRole;
using link::LinkState;

bool is_up(const Link& link) { return link.state == LinkState::up; }

// Another PoP would refuse the agent the same way, so a link holding one of these is not
// worth replacing.
bool refused_for_the_agent(const Link& link) {
    if (!link.refusal) return false;
    const auto kind = link.refusal->kind;
    return kind == link::Refusal::Kind::unknown_agent || kind == link::Refusal::Kind::suspended;
}

void log_with_pop(log::Level level, const std::string& message, std::optional<u16> pop) {
    if (pop)
        VK_LOG(level, k_log_target, message, {"pop", *pop});
    else
        VK_LOG(level, k_log_target, message);
}

}  // namespace

// A fixed table (automatic false) counts as measured from the start, so tick() goes straight to
// filling links. An automatic one has its first round due at once, and until that round ends only
// the preferred PoPs are opened.
LinkManager::LinkManager(bool automatic, std::vector<PopTarget> pops, u64 now, const Clock& wall_clock)
    : pops_(std::move(pops)),
      automatic_(automatic),
      wall_clock_(wall_clock),
      next_round_(now),
      measured_(!automatic),
      created_(now) {
    rescore();
}

// ---- set-up ----

void LinkManager::set_chosen_locations(u64 now, std::optional<ChosenLocations> chosen) {
    if (!automatic_) return;
    chosen_ = std::move(chosen);
    rescore();
    // Lets choose_active() move to a better place class without the usual hold. set_active()
    // clears it once a PoP of the primary class is active.
    primary_pending_ = chosen_.has_value();
    pending_move_.reset();
    if (!chosen_) return;
    for (std::size_t i = 0; i < pops_.size(); ++i) {
        const PopTarget& pop = pops_[i];
        const bool is_chosen =
            pop.key == chosen_->primary || (chosen_->backup && pop.key == *chosen_->backup);
        // A chosen PoP is released from hold-back, and if it has no measurement yet a round falls
        // due now. A flagged PoP gets neither.
        if (pop.flagged() || !is_chosen) continue;
        held_back_.erase(i);
        if (!pop.measured()) next_round_ = now;
    }
}

// Picks the PoPs that open_preferred() may link before the first round ends. The chosen locations
// come first, then the given keys in their order; unknown keys and repeats are dropped. With
// primary A, backup B and keys B, C the order is A, B, C, which is then cut to k_link_target.
void LinkManager::seed_last_links(std::span<const PopKey> keys) {
    if (!automatic_ || measured_) return;
    std::vector<PopKey> wanted;
    if (chosen_) {
        wanted.push_back(chosen_->primary);
        if (chosen_->backup) wanted.push_back(*chosen_->backup);
    }
    wanted.insert(wanted.end(), keys.begin(), keys.end());
    preferred_.clear();
    for (const PopKey& key : wanted) {
        const auto pop = std::find_if(pops_.begin(), pops_.end(),
                                      [&](const PopTarget& target) { return target.key == key; });
        if (pop == pops_.end()) continue;
        const auto index = static_cast<std::size_t>(pop - pops_.begin());
        if (std::find(preferred_.begin(), preferred_.end(), index) == preferred_.end())
            preferred_.push_back(index);
    }
    if (preferred_.size() > k_link_target) preferred_.resize(k_link_target);
}

// ---- the tick ----

void LinkManager::tick(u64 now, link::LinkContext& context) {
    if (closing_) return;
    if (automatic_) measure(now, context.random);

    const std::size_t timed = links_.size();
    for (std::size_t i = 0; i < timed; ++i) {
        link::link_on_timer(links_[i], now, context);
        take_outgoing(links_[i]);
    }
    // Runs before the steps below because it can clear active_ and hold PoPs back, and they read
    // both.
    collect_events(now);

    if (measured_) {
        const std::vector<std::size_t> pruned = prune_links(now);
        fill_links(now, context, pruned);
    } else {
        open_preferred(now, context);
    }
    if (automatic_ && measured_) replace_standby(now, context);
    // Comes last so that it judges the links as this tick leaves them, including any that were
    // just opened or removed.
    choose_active(now);
}

void LinkManager::measure(u64 now, RandomSource& random) {
    // Only one round runs at a time; a due time that passes during a round has no effect, since
    // finish_round() sets a new one.
    if (!plan_ && now >= next_round_) {
        std::vector<std::optional<u16>> expected;
        expected.reserve(pops_.size());
        // The plan refers to PoPs by their index in pops_, so it is only valid for the table it
        // was made from. replace_pops() drops it for that reason.
        for (const PopTarget& pop : pops_) expected.push_back(pop.pop_id);
        plan_ = measure::plan_measurement(now, expected);
    }
    if (!plan_) return;
    for (measure::ProbeDatagram& probe : measure::send_due_probes(*plan_, now, random)) {
        if (probe.endpoint >= pops_.size()) continue;
        const PopTarget& pop = pops_[probe.endpoint];
        measure_outbox_.push_back({pop.endpoint, std::move(probe.bytes)});
    }
    // The grace period leaves late replies time to be recorded before the samples are summed up.
    if (plan_->all_sent() && now >= plan_->end_ms + k_round_grace_ms) finish_round(now);
}

void LinkManager::finish_round(u64 now) {
    // The summaries must be taken before the plan, which holds the samples, is dropped.
    const std::vector<measure::ProbeSummary> summaries = measure::sample_summary(*plan_);
    plan_.reset();
    const bool silent_pop = std::any_of(
        summaries.begin(), summaries.end(),
        [](const measure::ProbeSummary& s) { return s.status == measure::ProbeStatus::no_sample; });
    if (silent_pop) {
        // Retry sooner while a PoP stays silent, backing off up to the normal interval.
        next_round_ = now + retry_interval_;
        // Doubled for the round after this one: starting from r, the waits are r, 2r, 4r and so on
        // until k_max_retry_ms caps them. One round without a silent PoP resets it.
        retry_interval_ = std::min(2 * retry_interval_, k_max_retry_ms);
    } else {
        retry_interval_ = k_first_retry_ms;
        next_round_ = now + k_round_interval_ms;
    }
    for (std::size_t i = 0; i < pops_.size() && i < summaries.size(); ++i)
        pops_[i].measurement = summaries[i];
    // The cached order depends on the measurements just stored, and the fill step later in this
    // tick already ranks by it.
    rescore();
    measured_ = true;
    preferred_.clear();
    VK_DEBUG(k_log_target, fmt::format("measured {} PoPs", pops_.size()));
}

// Removes links that drained while not active, or that stayed down too long, and returns their PoP
// indexes so that fill_links() can avoid them. Nothing is dropped unless the table has more PoPs
// than there are links, as there would be no spare to try.
std::vector<std::size_t> LinkManager::prune_links(u64 now) {
    if (pops_.size() <= links_.size()) return {};
    // If each link was refused for the agent itself, another PoP would not help. This is also true
    // of an empty list, where there is nothing to prune.
    if (std::all_of(links_.begin(), links_.end(), refused_for_the_agent)) return {};
    // Collected by socket id first, because remove_link() erases from links_ and shifts the
    // positions behind it.
    std::vector<u64> dropped;
    for (const Link& link : links_) {
        const bool drained = is_up(link) && link.draining && active_ != link.socket_id;
        // The stagger is drawn at random for each link in open_link(), so links that went down
        // together are not all replaced at the same moment.
        const bool down_too_long = !is_up(link) && link.down_since && now >= *link.down_since + link.stagger;
        if (drained || down_too_long) dropped.push_back(link.socket_id);
    }
    std::vector<std::size_t> pruned;
    for (u64 socket_id : dropped) {
        const auto position = position_of(socket_id);
        pruned.push_back(links_[*position].pop_index);
        hold_back(links_[*position].pop_index, now);
        // The count must be read before the link is removed. The replacement inherits it, so
        // link_handshake_retry() still sees a link that keeps failing and gives it fewer
        // initiations.
        carried_failures_.push_back(links_[*position].failures);
        remove_link(socket_id);
    }
    return pruned;
}

void LinkManager::fill_links(u64 now, link::LinkContext& context, std::span<const std::size_t> pruned) {
    const std::size_t target = std::min(pops_.size(), k_link_target);
    if (links_.size() >= target) return;
    // PoPs linked at the start of this step stay out, also those pruned just now: a fixed table
    // ignores holding back, and would link a dead PoP again at once instead of trying the spare.
    const std::span<const std::size_t> linked_at_start = link_pops();
    // A copy is needed: link_pops() returns a view of one shared buffer, and the call inside the
    // loop below overwrites it.
    std::vector<std::size_t> excluded(linked_at_start.begin(), linked_at_start.end());
    excluded.insert(excluded.end(), pruned.begin(), pruned.end());
    const Ranking view = ranking(now);
    const std::vector<std::size_t> ranked = ranked_pops(view);
    while (links_.size() < target) {
        std::vector<std::size_t> candidates;
        for (std::size_t index : ranked)
            if (std::find(excluded.begin(), excluded.end(), index) == excluded.end())
                candidates.push_back(index);
        // Fewer links than the target are accepted once no PoP is left to try.
        if (candidates.empty()) return;
        const std::span<const std::size_t> linked = link_pops();
        // The preferred pick sits on a site no link uses yet. In an automatic table it must also
        // be measured and not held back; a fixed table skips those two tests.
        const auto qualifies = [&](std::size_t index) {
            if (shares_site(view, linked, index)) return false;
            return !automatic_ || (!is_held_back(view, index) && pops_[index].measured());
        };
        const auto pick = std::find_if(candidates.begin(), candidates.end(), qualifies);
        // When nothing qualifies, the best-ranked candidate is linked anyway: a held-back or
        // same-site PoP is preferred to an empty slot.
        const std::size_t chosen = pick != candidates.end() ? *pick : candidates.front();
        u32 failures = 0;
        // Taken from the back: if links with 3 and then 5 failures were pruned, the first new link
        // gets 5 and the second 3. A link opened with no count left starts at 0.
        if (!carried_failures_.empty()) {
            failures = carried_failures_.back();
            carried_failures_.pop_back();
        }
        open_link(now, context, chosen, failures);
        excluded.push_back(chosen);
    }
}

// Fills in for fill_links() until the first round ends, so the agent need not wait for
// measurements. A preferred PoP that already has a link is skipped, which makes calling this on
// each tick harmless.
void LinkManager::open_preferred(u64 now, link::LinkContext& context) {
    const std::vector<std::size_t> preferred = preferred_;
    for (std::size_t index : preferred) {
        const bool linked = std::any_of(links_.begin(), links_.end(),
                                        [&](const Link& link) { return link.pop_index == index; });
        if (!linked) open_link(now, context, index, 0);
    }
}

// Swaps at most one link per tick for a better PoP that has none. It needs two links, so that one
// is a standby, and three PoPs, so that there may be a spare.
void LinkManager::replace_standby(u64 now, link::LinkContext& context) {
    if (links_.size() < 2 || pops_.size() < 3) return;
    const Ranking view = ranking(now);
    const std::span<const std::size_t> linked = link_pops();
    // The active link's slot is passed as the one to leave out, so a swap here does not interrupt
    // it.
    const auto weakest = pick_link_slot_except(view, linked, position_of(active_));
    if (!weakest) return;
    const PopStanding weak = pop_standing(view, linked[*weakest]);

    const auto candidate = [&](std::size_t index) {
        return std::find(linked.begin(), linked.end(), index) == linked.end() && !is_held_back(view, index);
    };
    const std::optional<std::size_t> first = best_pop(view, candidate);
    // The weakest link is ignored in the site test, since it would be gone after the swap. A
    // candidate sharing a site only with that link still counts as separate.
    const std::optional<std::size_t> separate = best_pop(view, [&](std::size_t index) {
        return candidate(index) && !shares_site(view, linked, index, weakest);
    });
    const bool weak_separated = !shares_site(view, linked, linked[*weakest], weakest);

    std::optional<std::size_t> challenger;
    bool separates = false;
    // When the weakest link shares a site with another link, a measured PoP on a site of its own
    // that has a score wins outright, even with a worse score than the link it replaces.
    if (!weak_separated && separate && pops_[*separate].measured() &&
        pop_score(pops_[*separate].measurement) != k_unmeasured_score) {
        challenger = separate;
        separates = true;
    } else {
        // A standby that already has its own site is challenged only by PoPs that keep it so.
        // Otherwise the best PoP overall may try.
        challenger = weak_separated ? separate : first;
    }
    if (!challenger) return;

    const u8 challenger_class = place_class(view, *challenger);
    const u32 challenger_score = pop_score(pops_[*challenger].measurement);
    bool replace = separates;
    // A lower place class wins with any real score. Within one class the challenger must be better
    // by the slack, so two PoPs with nearly equal scores do not keep replacing each other. A
    // higher class wins only by separating sites.
    if (challenger_class < weak.place_class)
        replace = replace || challenger_score != k_unmeasured_score;
    else if (challenger_class == weak.place_class)
        replace = replace || clearly_better(challenger_score, weak.score, k_standby_slack_ms);
    if (!replace) return;

    VK_INFO(k_log_target,
            fmt::format("replacing standby with a better PoP ({}, was {})", challenger_score, weak.score),
            {"separates", separates}, {"chosen", challenger_class < weak.place_class});
    // Read before the removal. The new link carries the failure count on, as it does after
    // pruning.
    const u32 failures = links_[*weakest].failures;
    remove_link(links_[*weakest].socket_id);
    open_link(now, context, *challenger, failures);
}

void LinkManager::choose_active(u64 now) {
    const u64 wall = wall_clock_.unix_ms();
    const auto active_position = position_of(active_);
    // True when there is no active link, or when it is down or draining. handle_event() clears
    // active_ when the active link goes down or starts to drain.
    const bool change_needed = !active_position || !is_usable(links_[*active_position]);

    const Ranking view = ranking(now);
    // The best usable link by rank, the first of equals.
    std::optional<std::size_t> top_usable;
    for (std::size_t i = 0; i < links_.size(); ++i) {
        if (!is_usable(links_[i])) continue;
        if (!top_usable ||
            link_rank(view, links_[i].pop_index) < link_rank(view, links_[*top_usable].pop_index))
            top_usable = i;
    }

    if (change_needed) {
        std::optional<std::size_t> best = top_usable;
        if (!best && active_position && is_up(links_[*active_position])) {
            // Every up link drains: keep the active one rather than setting it again on every
            // tick; decide again once a link that is not draining is up.
            pending_move_.reset();
            return;
        }
        // With no usable link, the first one that is up will do, even though it is draining.
        if (!best) {
            const auto up = std::find_if(links_.begin(), links_.end(), is_up);
            if (up != links_.end()) best = static_cast<std::size_t>(up - links_.begin());
        }
        if (!best) {
            pending_move_.reset();
            return;
        }
        if (!had_active_ && now < created_ + k_first_choice_wait_ms) {
            // The first choice waits a little for a better-ranked PoP whose handshake is slower.
            const auto top = pick_link_slot_min(view, link_pops());
            // The wait ends early if the top-ranked link leaves the handshaking state, and in any
            // case k_first_choice_wait_ms after the manager was created. The first choice does not
            // count as a failover.
            if (top && *top != *best && links_[*top].state == LinkState::handshaking) return;
        } else if (had_active_) {
            ++failovers_;
        }
        set_active(now, wall, links_[*best].socket_id);
        return;
    }

    // The active link is usable, so some link is.
    const std::size_t best = *top_usable;
    if (best == *active_position) {
        pending_move_.reset();
        return;
    }
    const Link& candidate = links_[best];
    const Link& current = links_[*active_position];
    const u8 candidate_class = place_class(view, candidate.pop_index);
    const u8 current_class = place_class(view, current.pop_index);
    // A lower class is enough by itself. Within one class the links' own round-trip times decide,
    // not the probe scores, and both must be known. They are in microseconds, hence the slack in
    // the same unit.
    const bool better = candidate_class < current_class ||
                        (candidate_class == current_class && candidate.srtt && current.srtt &&
                         clearly_better(*candidate.srtt, *current.srtt, k_move_slack_us));
    const bool chosen = primary_pending_ && candidate_class < current_class;
    const bool held = is_held_back(view, candidate.pop_index);

    bool move = false;
    if (better && !held) {
        // A better link must stay the candidate for the whole hold and must itself have been up
        // that long. If another link becomes the candidate, the hold starts over; if none is
        // better, the pending move is dropped. This keeps short swings in latency from moving the
        // active link back and forth.
        if (pending_move_ && pending_move_->socket_id == candidate.socket_id) {
            move = now >= pending_move_->since + k_move_hold_ms && candidate.up_since &&
                   now >= *candidate.up_since + k_move_hold_ms;
        } else {
            pending_move_ = PendingMove{candidate.socket_id, now};
        }
        // A move toward the newly chosen locations skips the hold.
        move = move || chosen;
    } else {
        pending_move_.reset();
        move = !held && chosen;
    }
    if (!move) return;
    VK_INFO(k_log_target, "moving to a better PoP", {"chosen", chosen});
    set_active(now, wall, candidate.socket_id);
}

// ---- links ----

void LinkManager::open_link(u64 now, link::LinkContext& context, std::size_t pop_index, u32 failures) {
    if (pop_index >= pops_.size()) return;
    const PopTarget& pop = pops_[pop_index];
    // Ids are not reused within a manager, so a late datagram for a removed link cannot reach its
    // successor on the same PoP.
    const u64 socket_id = next_socket_id_++;
    const std::string addr = pop.endpoint.to_string();
    if (pop.pop_id)
        VK_INFO(k_log_target, fmt::format("opening link to {}", pop.name), {"pop", *pop.pop_id},
                {"addr", addr});
    else
        VK_INFO(k_log_target, fmt::format("opening link to {}", pop.name), {"addr", addr});

    Link link(link::LinkTarget{pop.name, pop.key, pop.pop_id, pop.endpoint}, socket_id, pop_index, epoch_,
              now);
    events_.push_back({ManagerEvent::LinkOpened{socket_id, pop.endpoint}});
    // The carried count is in place before the start, which may fail at once.
    link.failures = failures;
    link::link_open(link, now, context);
    std::array<u8, 2> r;
    // The stagger lies from k_min_stagger_ms up to, but not including, k_min_stagger_ms +
    // k_stagger_spread_ms. If no random bytes can be had, the minimum is used.
    link.stagger = context.random.fill(r) ? k_min_stagger_ms + load_be16(r.data()) % k_stagger_spread_ms
                                          : k_min_stagger_ms;
    // The push may reallocate links_, so pointers and references to links taken before open_link()
    // must not be used after it.
    links_.push_back(std::move(link));
    take_outgoing(links_.back());
}

void LinkManager::remove_link(u64 socket_id) {
    const auto position = position_of(socket_id);
    if (!position) return;
    Link& link = links_[*position];
    link::link_close(link, proto::CloseReason::deselected);
    // The close message sits in the link's own queue and would be lost with the link if it were
    // not taken before the erase.
    take_outgoing(link);
    links_.erase(links_.begin() + static_cast<std::ptrdiff_t>(*position));
    events_.push_back({ManagerEvent::LinkClosed{socket_id}});
    // No successor is picked here; choose_active() does that later.
    if (active_ == socket_id) active_.reset();
}

void LinkManager::set_active(u64 now, u64 epoch_floor, u64 socket_id) {
    // The epoch rises with each change even if the wall clock stands still or steps back. From
    // epoch 500, a floor of 900 gives 900; a second change with the same floor gives 901.
    epoch_ = std::max(epoch_floor, epoch_ + 1);
    for (Link& link : links_) {
        // Each link is told its role under the new epoch, not just the two that change, so all of
        // them agree on the current one.
        link::link_assign_role(link, link.socket_id == socket_id ? LinkRole::active : LinkRole::standby,
                               epoch_, now);
        take_outgoing(link);
    }
    active_ = socket_id;
    had_active_ = true;
    pending_move_.reset();
    // The socket id must belong to a link in links_; the lookup is dereferenced unchecked.
    const Link& active = *find_link(socket_id);
    if (place_class(ranking(now), active.pop_index) == k_primary_class) primary_pending_ = false;

    const std::optional<u16> pop_id = active.pop.id;
    const std::string message =
        fmt::format("active link is now PoP {}", pop_id ? std::to_string(*pop_id) : "?");
    if (pop_id)
        VK_INFO(k_log_target, message, {"pop", *pop_id}, {"epoch", epoch_});
    else
        VK_INFO(k_log_target, message, {"epoch", epoch_});
    push_out_of_line(events_, {ManagerEvent::ActiveChanged{pop_id, epoch_}});
}

void LinkManager::collect_events(u64 now) {
    for (Link& link : links_) {
        // The events are moved out first, so anything a handler makes the link raise goes to a
        // fresh list and waits for the next collection. Handlers must not add or remove links
        // while this loop walks links_.
        std::vector<LinkEvent> raised = std::exchange(link.events, {});
        for (LinkEvent& event : raised) handle_event(now, link, event);
    }
}

void LinkManager::handle_event(u64 now, Link& link, LinkEvent& event) {
    const std::optional<u16> pop_id = link.pop.id;
    const bool is_active = active_ == link.socket_id;
    std::visit(
        [&](auto& raised) {
            using T = std::decay_t<decltype(raised)>;
            if constexpr (std::is_same_v<T, LinkEvent::Down>) {
                log_with_pop(log::Level::warn, fmt::format("link down: {}", raised.reason.debug_text()),
                             pop_id);
                // A handshake that timed out never carried traffic on this link attempt, so it is
                // not reported as an outage and does not restart the connectivity clock.
                const bool outage = raised.reason.kind != link::LinkDownReason::Kind::handshake_timeout;
                events_.push_back({ManagerEvent::Down{pop_id, outage}});
                // Holding the PoP back keeps the ranking from returning to it at once, and
                // clearing active_ makes choose_active() pick another link.
                if (is_active) {
                    hold_back(link.pop_index, now);
                    active_.reset();
                }
                if (outage && !any_link_up()) last_connectivity_change_ = now;
            } else if constexpr (std::is_same_v<T, LinkEvent::Refused>) {
                events_.push_back({ManagerEvent::Refused{pop_id, raised.refusal}});
            } else if constexpr (std::is_same_v<T, LinkEvent::UnsupportedVersion>) {
                // Stays set until some link comes up.
                version_refused_ = true;
                events_.push_back({ManagerEvent::UnsupportedVersion{raised.pop_versions}});
            } else if constexpr (std::is_same_v<T, LinkEvent::SessionInfo>) {
                events_.push_back({ManagerEvent::SessionInfo{pop_id, std::move(raised.info)}});
            } else if constexpr (std::is_same_v<T, LinkEvent::Draining>) {
                log_with_pop(log::Level::info,
                             fmt::format("PoP draining: {}", raised.draining ? "true" : "false"), pop_id);
                // Only the role is given up here. The link stays open until prune_links() finds it
                // draining and not active.
                if (raised.draining && is_active) active_.reset();
            } else if constexpr (std::is_same_v<T, LinkEvent::PopIdentified>) {
                // Stored in the table as well, so later measurement rounds expect this id and a
                // later link to the PoP starts out knowing it.
                if (link.pop_index < pops_.size()) pops_[link.pop_index].pop_id = raised.pop_id;
            } else if constexpr (std::is_same_v<T, LinkEvent::InnerMtu>) {
                // Reports the smallest MTU among the up links, so a packet fits whichever becomes
                // active: 1380 and 1320 give 1320. The initial value is a fallback for when none
                // is up, and the flag keeps it out of the comparison.
                u16 smallest = link::k_initial_mtu;
                bool any = false;
                for (const Link& other : links_) {
                    if (!is_up(other)) continue;
                    smallest = any ? std::min(smallest, other.inner_mtu) : other.inner_mtu;
                    any = true;
                }
                events_.push_back({ManagerEvent::InnerMtu{smallest}});
            } else if constexpr (std::is_same_v<T, LinkEvent::ReportPart>) {
                if (pop_id) events_.push_back({ManagerEvent::ReportPart{*pop_id, std::move(raised)}});
            } else if constexpr (std::is_same_v<T, LinkEvent::Up>) {
                on_link_up(now, link);
            }
        },
        event.value);
}

void LinkManager::on_link_up(u64 now, Link& link) {
    const bool others_up = std::any_of(links_.begin(), links_.end(), [&](const Link& other) {
        return other.socket_id != link.socket_id && is_up(other);
    });
    // Before any link has come up or been lost, the time is counted from the creation of the
    // manager.
    const u64 since = last_connectivity_change_.value_or(created_);
    if (!others_up && now >= since + k_outage_remeasure_ms) {
        // Back after an outage: the PoPs may have changed, measure them again right away.
        next_round_ = now;
        retry_interval_ = k_first_retry_ms;
    }
    last_connectivity_change_ = now;
    events_.push_back({ManagerEvent::Up{link.pop.id}});
    version_refused_ = false;

    // The link may have been opened under an older epoch, so it is given its role and the current
    // epoch as soon as it is up.
    link::link_assign_role(link, active_ == link.socket_id ? LinkRole::active : LinkRole::standby, epoch_,
                           now);
    take_outgoing(link);
}

void LinkManager::take_outgoing(Link& link) {
    // Each datagram is tagged with its link's socket id, because outbox_ mixes the links. This
    // must follow every call that may queue something on a link, or the datagram waits for the
    // next one.
    for (ByteBuffer& datagram : link.outgoing) outbox_.push_back({link.socket_id, std::move(datagram)});
    link.outgoing.clear();
}

void LinkManager::hold_back(std::size_t index, u64 now) { held_back_[index] = now + k_hold_back_ms; }

// ---- entry points from the runtime ----

ReceiveResult LinkManager::on_datagram(u64 now, link::LinkContext& context, u64 socket_id,
                                       ByteView datagram) {
    // A datagram for a link that has since been removed is reported as handled, with no PoP id.
    Link* link = find_link(socket_id);
    if (!link) return {std::nullopt, link::LinkReceiveOutcome::handled()};
    const link::LinkReceiveOutcome outcome = link::link_receive(*link, now, context, datagram);
    // Read after the receive, so an id the link learned from this very datagram is returned.
    const std::optional<u16> pop_id = link->pop.id;
    take_outgoing(*link);
    collect_events(now);
    return {pop_id, outcome};
}

std::optional<u64> LinkManager::next_measurement_time() const {
    // While probes remain, the next one sets the time; once all are sent, it is the end of the
    // grace period. The cursor is only used as an index when something is left to send.
    if (plan_) return plan_->all_sent() ? plan_->end_ms + k_round_grace_ms : plan_->plan[plan_->cursor].at_ms;
    if (automatic_ && !closing_) return next_round_;
    return std::nullopt;
}

bool LinkManager::on_measure_datagram(u64 now, ByteView datagram) {
    return plan_ && measure::record_probe_reply(*plan_, now, datagram);
}

void LinkManager::send_tlv_message(u64 now, const proto::TlvList& list) {
    // The list is dropped when no active link is up. last_tlv_sent_ moves only if the message was
    // really queued, so a failed send does not count.
    Link* active = active_ ? find_link(*active_) : nullptr;
    if (!active || !is_up(*active)) return;
    if (link::link_send_control(*active, proto::Message{list})) last_tlv_sent_ = now;
    take_outgoing(*active);
}

void LinkManager::replace_pops(std::vector<PopTarget> pops) {
    // Old index to new index, for the PoPs that kept their key, address and port.
    std::vector<std::optional<std::size_t>> moved(pops_.size());
    for (std::size_t i = 0; i < pops_.size(); ++i) {
        const PopTarget& old = pops_[i];
        const auto match = std::find_if(pops.begin(), pops.end(), [&](const PopTarget& fresh) {
            return fresh.key == old.key && fresh.endpoint == old.endpoint;
        });
        if (match == pops.end()) continue;
        // Measurements live in the table, so a PoP that stayed must have its result copied over or
        // it would look unmeasured.
        match->measurement = old.measurement;
        moved[i] = static_cast<std::size_t>(match - pops.begin());
    }
    const auto new_index = [&](std::size_t old) -> std::optional<std::size_t> {
        return old < moved.size() ? moved[old] : std::nullopt;
    };

    // Links whose PoP is gone are only noted here. They are removed at the end, so this loop does
    // not erase from the list it walks.
    std::vector<u64> unmatched;
    for (Link& link : links_) {
        if (const auto index = new_index(link.pop_index))
            link.pop_index = *index;
        else
            unmatched.push_back(link.socket_id);
    }
    // Hold-backs and preferred PoPs are kept by index and must be renumbered with the table;
    // entries for PoPs that are gone fall away. If a PoP moves from index 2 to 0, its hold-back
    // moves to key 0 with the same end time.
    HeldBack held;
    for (const auto& [index, until] : held_back_)
        if (const auto fresh = new_index(index)) held[*fresh] = until;
    held_back_ = std::move(held);
    std::vector<std::size_t> preferred;
    for (std::size_t index : preferred_)
        if (const auto fresh = new_index(index)) preferred.push_back(*fresh);
    preferred_ = std::move(preferred);

    plan_.reset();
    // A round over an empty table says nothing about the PoPs that arrive now, so an automatic
    // manager starts measuring again from the beginning.
    if (pops_.empty()) {
        next_round_ = 0;
        measured_ = !automatic_;
    }
    pops_ = std::move(pops);
    rescore();
    for (u64 socket_id : unmatched) remove_link(socket_id);
}

void LinkManager::close_all_links() {
    // Stops tick() from opening new links or running timers. The closed links stay in links_, and
    // their close messages are moved to outbox_ to be sent.
    closing_ = true;
    for (Link& link : links_) {
        link::link_close(link, proto::CloseReason::shutdown);
        take_outgoing(link);
    }
}

std::vector<PopKey> LinkManager::location_ids_in_link_order() const {
    const Link* active = active_link();
    // Empty unless a usable active link exists, so a caller never gets a list without a working
    // PoP at its head. Standbys follow in link order.
    if (!automatic_ || !active || !is_usable(*active)) return {};
    std::vector<PopKey> keys{active->pop.key};
    for (const Link& link : links_)
        if (&link != active && is_usable(link)) keys.push_back(link.pop.key);
    return keys;
}

// Lists the PoPs without a link, best rank first. Until the first round ends, a PoP with no stored
// measurement shows what the running round has gathered so far.
std::vector<ScoredPop> LinkManager::pops_by_score(u64 now) const {
    const std::span<const std::size_t> linked = link_pops();
    const std::vector<measure::ProbeSummary> partial =
        !measured_ && plan_ ? measure::sample_summary(*plan_) : std::vector<measure::ProbeSummary>{};
    std::vector<ScoredPop> scored;
    for (std::size_t index : ranked_pops(ranking(now))) {
        if (std::find(linked.begin(), linked.end(), index) != linked.end()) continue;
        measure::ProbeSummary summary = pops_[index].measurement;
        if (!pops_[index].measured() && index < partial.size()) summary = partial[index];
        scored.push_back({index, summary});
    }
    return scored;
}

// ---- lookups ----

link::Link* LinkManager::find_link(u64 socket_id) {
    const auto position = position_of(socket_id);
    return position ? &links_[*position] : nullptr;
}

const link::Link* LinkManager::active_link() const {
    const auto position = position_of(active_);
    return position ? &links_[*position] : nullptr;
}

bool LinkManager::held_back(std::size_t index, u64 now) const { return is_held_back(ranking(now), index); }

Ranking LinkManager::ranking(u64 now) const {
    return Ranking{pops_, automatic_, chosen_, preferred_, held_back_, now, score_order_};
}

// Must run after a change to the PoP table, its measurements or the chosen locations, since
// ranking() hands out this cached order as it is.
void LinkManager::rescore() { score_order_ = score_order(ranking(0)); }

std::span<const std::size_t> LinkManager::link_pops() const {
    // Refills one shared buffer and returns a view of it. The next call overwrites what earlier
    // callers hold, so copy the result if it must outlive that.
    link_pops_.clear();
    for (const Link& link : links_) link_pops_.push_back(link.pop_index);
    return link_pops_;
}

std::optional<std::size_t> LinkManager::position_of(std::optional<u64> socket_id) const {
    // An empty id gives no position, which lets callers pass active_ directly.
    if (!socket_id) return std::nullopt;
    for (std::size_t i = 0; i < links_.size(); ++i)
        if (links_[i].socket_id == *socket_id) return i;
    return std::nullopt;
}

bool LinkManager::is_usable(const Link& link) const { return is_up(link) && !link.draining; }

bool LinkManager::any_link_up() const { return std::any_of(links_.begin(), links_.end(), is_up); }

}  // namespace veskaloom::linkmgr
