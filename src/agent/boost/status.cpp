/*
 * Turns the engine's state into the status for the app and writes it to the file from a task of
 * its own. The builder settles the state first, on which depends what else is filled in; the
 * publisher takes statuses from a watch one at a time, with each write finished before the next
 * begins.
 */
#include "agent/boost/status.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "agent/state/boost.hpp"
#include "base/log.hpp"
#include "base/log_targets.hpp"

namespace veskaloom::boost {

namespace {

using state::BoostState;

std::optional<std::string> pop_name(const std::vector<poplist::PopEntry>& pops, u16 id) {
    for (const poplist::PopEntry& pop : pops)
        if (pop.id == id) return pop.name;
    return std::nullopt;
}

// Halves away from zero, within what the file's field holds.
u32 whole_ms(double ms) {
    // 2.5 gives 3 and -4 gives 0. The clamp comes before the cast, since casting a double that u32
    // cannot hold is undefined.
    return static_cast<u32>(std::clamp(std::round(ms), 0.0, double{std::numeric_limits<u32>::max()}));
}

BoostState state_of(const StatusSource& source) {
    if (!source.on) return BoostState::off;
    // An open adapter wins over a recorded failure, whose text is then not shown.
    if (source.adapter_open) return BoostState::on;
    return source.error_text ? BoostState::failed : BoostState::waiting;
}

}  // namespace

state::BoostStatus build_boost_status(const StatusSource& source) {
    state::BoostStatus status;
    status.state = state_of(source);
    if (status.state == BoostState::failed) status.error = source.error_text;
    const std::vector<poplist::PopEntry>* pops = source.table.entries();
    if (status.state != BoostState::on || pops == nullptr) return status;

    for (const poplist::PopEntry& pop : *pops) {
        if (pop.state != poplist::PopState::active) continue;
        // A PoP without a measured round trip is listed too, with no value.
        const auto round_trip = source.table.round_trips.find(pop.id);
        status.places.push_back({pop.name, round_trip != source.table.round_trips.end()
                                               ? std::optional(round_trip->second)
                                               : std::nullopt});
    }
    if (!source.way_track) return status;
    const FoundWay& way = source.way_track->way;
    // An id that is not in the list gives no name, and the field stays empty.
    status.location = pop_name(*pops, way.entry_pop);
    if (way.saved_ms) status.saved_ms = whole_ms(*way.saved_ms);
    state::Way shown;
    shown.usual = pop_name(*pops, way.usual_pop);
    if (way.home_pop) shown.home = pop_name(*pops, *way.home_pop);
    shown.between_ms = way.between_ms;
    shown.host_ms = way.host_ms;
    shown.history = source.way_track->meter.history;
    status.way = std::move(shown);
    return status;
}

async::Task<void> publish_boost_status(platform::AgentPaths paths, StatusReceiver statuses,
                                       async::BlockingPool& pool) {
    do {
        async::OneShotReceiver<Result<void>> written = pool.spawn(
            [paths, status = statuses.take()] { return state::write_boost_status(status, paths); });
        // Waiting here keeps writes from overlapping. The loop condition comes after the write, so
        // the first status is written without waiting for a change.
        const std::optional<Result<void>> outcome = co_await written.recv();
        if (outcome && !*outcome)
            VK_WARN(log::k_boost_engine_target,
                    fmt::format("cannot write the status: {}", outcome->error().to_string()));
    } while (co_await statuses.changed());
}

}  // namespace veskaloom::boost
