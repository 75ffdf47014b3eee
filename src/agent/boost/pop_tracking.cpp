/*
 * Keeps the shared PopTable up to date and times the way in use, with PopTracker holding the state
 * between calls. reload_pop_list installs newer lists, run_pop_measurement plans and concludes
 * rounds of probes, and offer_pop_datagram feeds the replies back into the running round or the
 * tracked way. No function here sends anything: probes are returned for the caller to send. The
 * table is never edited in place but rebuilt from a snapshot and replaced.
 */
#include "agent/boost/pop_tracking.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <limits>
#include <system_error>

#include "agent/poplist/pop_cache.hpp"
#include "base/log.hpp"
#include "base/log_targets.hpp"
#include "proto/control.hpp"

namespace veskaloom::boost {

namespace {

namespace fs = std::filesystem;

FileStamp stamp_of(const fs::path& path) {
    std::error_code error;
    const fs::file_time_type written = fs::last_write_time(path, error);
    if (error) return std::nullopt;
    return written;
}

// The list in the watched file `index`; failures of the list file are logged here, those of
// the cache by its reader.
std::optional<poplist::LoadedPopList> read_watched(const PopListSources& sources, std::size_t index) {
    if (index == 0) {
        std::optional<poplist::CachedPopList> cached =
            poplist::load_pop_cache(sources.state_dir, sources.trusted_keys);
        if (!cached) return std::nullopt;
        return std::move(cached->loaded);
    }
    const fs::path& path = *sources.list_file;
    Result<poplist::LoadedPopList> decoded = [&]() -> Result<poplist::LoadedPopList> {
        const ByteBuffer bytes = VK_TRY(poplist::read_pop_list_file(path));
        return poplist::decode_pop_list(bytes, path.string(), sources.trusted_keys, false);
    }();
    if (!decoded) {
        VK_WARN(log::k_boost_engine_target, decoded.error().to_string());
        return std::nullopt;
    }
    return decoded.release_value();
}

// A round trip of 40 ms with 3 percent loss scores 40 + 10 * 3 = 70. The sum is taken in 64 bits
// so that it cannot wrap, then capped at the largest 32-bit value.
double score_of(const measure::ProbeSummary& summary) {
    const u64 score = u64{summary.rtt_ms} + 10 * u64{summary.loss_percent};
    return static_cast<double>(std::min<u64>(score, std::numeric_limits<u32>::max()));
}

// Compares the PoP ids alone, so changed round trips do not count as a change. Maps iterate in key
// order, and passing both ends makes a different number of PoPs unequal.
bool same_pops(const std::map<u16, u32>& a, const std::map<u16, u32>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](const auto& x, const auto& y) { return x.first == y.first; });
}

void conclude_measurement(PopTracker& tracker, WayProber& prober, u64 now, MeasurementStep& step) {
    const std::vector<measure::ProbeSummary> summaries = measure::sample_summary(*tracker.measurement);
    PopTable table;
    for (std::size_t k = 0; k < summaries.size(); ++k) {
        // A PoP that did not answer, or flagged its answers, is left out.
        if (summaries[k].status != measure::ProbeStatus::measured) continue;
        // Summary k belongs to endpoint k, so the endpoints must stay as they were when the round
        // was planned, even if a new list arrives meanwhile.
        const u16 id = tracker.endpoints[k].pop_id;
        table.round_trips[id] = summaries[k].rtt_ms;
        table.scores[id] = score_of(summaries[k]);
    }
    tracker.measurement.reset();
    VK_DEBUG(log::k_boost_engine_target, fmt::format("round trips: {}", table.scores));
    // With no PoP measured, the next round is timed from now by the retry interval. The empty
    // figures still replace the old ones below.
    if (table.round_trips.empty()) tracker.next_measurement = now + k_measurement_retry_ms;
    const std::shared_ptr<const PopTable> current = snapshot_ways(prober);
    // Takes the list from the current table, as a newer one may have been installed while the
    // round ran.
    table.list = current->list;
    step.measured_set_changed = !same_pops(current->round_trips, table.round_trips);
    replace_pop_table(prober, std::move(table));
}

}  // namespace

bool reload_pop_list(PopTracker& tracker, WayProber& prober) {
    const std::array<std::optional<fs::path>, 2> watched = {
        tracker.sources.state_dir / poplist::pop_cache_name, tracker.sources.list_file};
    bool installed = false;
    for (std::size_t index = 0; index < watched.size(); ++index) {
        if (!watched[index]) continue;
        const FileStamp stamp = stamp_of(*watched[index]);
        if (stamp == tracker.stamps[index]) continue;
        // Noted before the file is read, so an unusable file is not read again until its time
        // changes, and a write that lands after the stamp was taken is picked up on the next pass.
        // A vanished file clears the stamp, so its return counts as a change.
        tracker.stamps[index] = stamp;
        if (!stamp) continue;
        std::optional<poplist::LoadedPopList> loaded = read_watched(tracker.sources, index);
        // Only a higher serial replaces the list: with serial 7 held, 6 and 7 are passed over and
        // 8 is installed, whichever of the two files it comes from.
        if (!loaded || (tracker.list && loaded->list.serial <= tracker.list->list.serial)) continue;

        VK_INFO(log::k_boost_engine_target,
                fmt::format("{} locations in the list", loaded->list.entries.size()),
                {"serial", loaded->list.serial});
        auto list = std::make_shared<const poplist::LoadedPopList>(std::move(*loaded));
        const std::shared_ptr<const PopTable> current = snapshot_ways(prober);
        // Keeps the old round trips and scores, so that there are figures to go by until the next
        // round ends.
        replace_pop_table(prober, PopTable{list, current->round_trips, current->scores});
        tracker.list = std::move(list);
        tracker.next_measurement = 0;
        installed = true;
    }
    return installed;
}

MeasurementStep run_pop_measurement(PopTracker& tracker, WayProber& prober, u64 now, bool on,
                                    RandomSource& random) {
    MeasurementStep step;
    // Being switched off only keeps a new round from starting; one already under way runs to its
    // end.
    if (!tracker.measurement && on && now >= tracker.next_measurement && tracker.list) {
        tracker.endpoints = measurement_endpoints(*tracker.list);
        tracker.next_measurement = now + k_measurement_interval_ms;
        tracker.last_measurement = now;
        if (!tracker.endpoints.empty()) {
            std::vector<std::optional<u16>> expected;
            // Same order as the endpoints, since a due probe names its target by index.
            for (const PopEndpoint& endpoint : tracker.endpoints) expected.emplace_back(endpoint.pop_id);
            tracker.measurement = measure::plan_measurement(now, expected);
        }
    }
    if (!tracker.measurement) return step;
    for (measure::ProbeDatagram& due : measure::send_due_probes(*tracker.measurement, now, random))
        step.probes.push_back({tracker.endpoints[due.endpoint].endpoint, 0, std::move(due.bytes)});
    // Waits out the grace time after the last probe so that late replies still count.
    if (tracker.measurement->all_sent() && now >= tracker.measurement->end_ms + k_measurement_grace_ms)
        conclude_measurement(tracker, prober, now, step);
    return step;
}

std::optional<u64> measurement_deadline(const PopTracker& tracker) {
    if (!tracker.measurement) return std::nullopt;
    const measure::Measurement& measurement = *tracker.measurement;
    // Until all probes are sent, the next one in the plan sets the deadline; after that it is the
    // end of the grace time.
    if (!measurement.all_sent()) return measurement.plan[measurement.cursor].at_ms;
    return measurement.end_ms + k_measurement_grace_ms;
}

void hasten_pop_measurement(PopTracker& tracker) {
    // The minimum can only bring the next round forward, so a round that is already due stays due.
    tracker.next_measurement =
        std::min(tracker.next_measurement, tracker.last_measurement + k_busy_measurement_interval_ms);
}

std::optional<PopProbe> make_ping_probe(const PopTracker& tracker, u16 pop_id, RandomSource& random) {
    if (!tracker.list) return std::nullopt;
    const std::vector<PopEndpoint> endpoints = measurement_endpoints(*tracker.list);
    const auto endpoint = std::find_if(endpoints.begin(), endpoints.end(), [&](const PopEndpoint& candidate) {
        return candidate.pop_id == pop_id;
    });
    if (endpoint == endpoints.end()) return std::nullopt;
    const Result<u64> token = random.next_u64();
    if (!token) return std::nullopt;
    std::optional<ByteBuffer> datagram = measure::probe_datagram(*token);
    if (!datagram) return std::nullopt;
    return PopProbe{endpoint->endpoint, *token, std::move(*datagram)};
}

OfferedDatagram offer_pop_datagram(PopTracker& tracker, u64 now, ByteView datagram) {
    // The running round is asked first, as its probes also go out to the PoPs and their replies
    // must not be taken for an answer to a ping.
    if (tracker.measurement && measure::record_probe_reply(*tracker.measurement, now, datagram))
        return {PopDatagram::measurement, 0};
    const auto packet = proto::decode_control_packet(datagram);
    const auto* pong = packet ? std::get_if<proto::Pong>(&packet->message) : nullptr;
    if (pong == nullptr) return {};
    // The pending flag lets a ping count once: a repeated pong with the same token is reported as
    // other_pong and adds no second sample.
    if (WayTrack* track = tracker.way_track ? &*tracker.way_track : nullptr;
        track && track->ping_pending && track->ping_token == pong->token) {
        track->ping_pending = false;
        // Guards the unsigned subtraction: sent at 500 and answered at 540 gives 40 ms, while a
        // clock reading of 480 gives 0 instead of wrapping.
        track->meter.pending_rtt_ms.push_back(
            static_cast<double>(now > track->ping_sent ? now - track->ping_sent : 0));
        return {PopDatagram::way_ping, pong->token};
    }
    return {PopDatagram::other_pong, pong->token};
}

std::optional<PopProbe> sweep_ping_probes(PopTracker& tracker, const WayProber& prober,
                                          const std::optional<FoundWay>& latest_flow_way, u64 now,
                                          const SweepState& state, RandomSource& random) {
    // The way of a captured flow goes before that of a front connection.
    const std::optional<FoundWay> way = latest_flow_way ? latest_flow_way : latest_front_way(prober);
    if (!way || !state.on || !state.adapter_open) {
        tracker.way_track.reset();
        return std::nullopt;
    }
    std::optional<PopProbe> probe = make_ping_probe(tracker, way->entry_pop, random);
    // Another route starts a new track whose meter begins at the present byte counts, so earlier
    // traffic is not charged to it. On the same route the samples are kept and only the way's
    // details are refreshed.
    if (!tracker.way_track || different_route(tracker.way_track->way, *way))
        tracker.way_track.emplace(
            WayTrack{*way, false, 0, 0, history::WayMeter(now, state.bytes_down, state.bytes_up), now});
    else
        tracker.way_track->way = *way;
    WayTrack& track = *tracker.way_track;
    history::byte_rate_meter(track.meter, now, state.bytes_down, state.bytes_up);
    // The new token replaces that of an unanswered ping, whose late pong then no longer matches.
    // If no probe could be made, the earlier ping stays pending.
    if (probe) {
        track.ping_pending = true;
        track.ping_token = probe->token;
        track.ping_sent = now;
    }
    return probe;
}

}  // namespace veskaloom::boost
