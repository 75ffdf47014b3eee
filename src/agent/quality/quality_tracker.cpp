/*
 * Keeps the tracker up to date from report parts, local samples and the passing of time.
 * add_report_part marks the PoP as heard, files each sample through file_sample, which also feeds
 * the history of live players, and gathers the filed keys until every part is in. finish_report
 * then drops the players that PoP no longer lists. When reports stop, only expire_quality_samples
 * removes what they left, so the owner has to keep calling it.
 */
#include "agent/quality/quality_tracker.hpp"

#include <algorithm>
#include <bit>

namespace veskaloom::quality {

namespace {

u64 age(u64 now, u64 at) { return now > at ? now - at : 0; }

// An entry exactly 6000 ms old stays and one of 6001 ms goes. `time_of` picks the time field,
// which differs between the maps.
template <typename Map, typename Time>
void erase_older(Map& map, u64 now, Time time_of) {
    std::erase_if(map,
                  [&](const auto& entry) { return age(now, time_of(entry.second)) > k_report_fresh_ms; });
}

// The sample's values, as the header lays them out.
void take_sample(TrackedPlayer& player, const proto::PlayerSample& sample) {
    player.protocol = sample.protocol;
    // A raw 5 becomes method 4 with sub-method 5, while a raw 2 is 2 in both; live() reads the two
    // together.
    player.method = std::min(sample.kind, k_method_family);
    player.sub_method = sample.kind;
    player.entry_pop = sample.entry_pop;
    player.via_pop = sample.via_pop;
    player.flags = sample.value_18;
    player.rtt_us = sample.value_20_us;
    player.jitter_us = sample.value_24;
    player.reported_age_s = sample.value_28;
    player.resent_permille = sample.value_30;
    player.connected_s = sample.value_32;
    player.mesh_rtt_us = sample.value_36;
    player.mesh_jitter_us = sample.value_40;
    player.mesh_loss_permille = sample.value_44;
}

// Files one sample; false when it could not be (the reason is counted).
bool file_sample(QualityTracker& tracker, u64 now, u16 pop_id, const proto::PlayerSample& sample,
                 const datapath::FlowTable& flows) {
    documents::ReportCounters& counters = tracker.counters;
    // Makes reporting_pop equal via_pop for every tracked player, which the document rows rely on
    // to find the link.
    if (sample.via_pop != pop_id) {
        ++counters.wrong_via;
        return false;
    }
    const FlowKey key = flow_key_of(sample);
    const datapath::FlowRecord* flow = flows.find(key);
    if (flow == nullptr) {
        ++counters.unknown_flow;
        return false;
    }
    auto found = tracker.players.find(key);
    if (found == tracker.players.end()) {
        // The limit stops new flows only; one already tracked is still updated when the map is
        // full.
        if (tracker.players.size() >= k_max_tracked_flows) {
            ++counters.full;
            return false;
        }
        found = tracker.players.emplace(key, TrackedPlayer{}).first;
        // The sample has no tunnel id, so it is taken from the flow record.
        found->second.tunnel_id = flow->tunnel_id;
    }
    TrackedPlayer& player = found->second;
    take_sample(player, sample);
    player.reporting_pop = pop_id;
    player.received_at = now;
    // Runs after take_sample because live() reads the method just stored. A stale or missing round
    // trip is recorded as an empty value, so the step still gets its slot.
    if (player.live()) {
        const bool usable = player.rtt_us != 0 && (player.flags & k_flag_stale) == 0;
        player.history.record(
            now / k_history_step_ms,
            usable ? std::optional<float>(static_cast<float>(player.rtt_us) / 1000.0f) : std::nullopt);
    }
    return true;
}

// A complete report lists every flow the PoP still carries; the ones it left out are gone.
void finish_report(QualityTracker& tracker, u16 pop_id, std::vector<FlowKey> reported) {
    // Sorted by the same order the binary search uses. Players last reported by another PoP are
    // spared, so a flow that has moved survives its old PoP's report.
    std::sort(reported.begin(), reported.end(), FlowKeyLess());
    std::erase_if(tracker.players, [&](const auto& entry) {
        return entry.second.reporting_pop == pop_id &&
               !std::binary_search(reported.begin(), reported.end(), entry.first, FlowKeyLess());
    });
}

}  // namespace

void RttHistory::push(std::optional<float> rtt_ms) {
    if (size_ == k_history_slots) {
        // The oldest slot is overwritten and the start moves on. From start 0 the value lands in
        // slot 0, the start becomes 1, and at(89) reads slot 90 % 90 = 0, the newest.
        slots_[start_] = rtt_ms;
        start_ = (start_ + 1) % k_history_slots;
        return;
    }
    slots_[(start_ + size_) % k_history_slots] = rtt_ms;
    ++size_;
}

void RttHistory::record(u64 step, std::optional<float> rtt_ms) {
    if (empty() || step > last_step_) {
        if (!empty()) {
            // Step 13 after step 10 pushes two empty slots before its value. The cap bounds the
            // loop after a long silence, as 90 pushes already clear the ring.
            const u64 gap = std::min<u64>(step - last_step_ - 1, k_history_slots);
            for (u64 i = 0; i < gap; ++i) push(std::nullopt);
        }
        push(rtt_ms);
        last_step_ = step;
        return;
    }
    // The ring is not empty here, so size_ - 1 cannot wrap. An absent value leaves the slot as it
    // was.
    if (rtt_ms) slots_[(start_ + size_ - 1) % k_history_slots] = rtt_ms;
}

bool TrackedPlayer::live() const {
    return method == k_method_tcp_live ||
           (method == k_method_family &&
            (sub_method == k_sub_method_tcp_live_xdp || sub_method == k_sub_method_stun_live));
}

QualityTracker new_quality_tracker(RandomSource& random) {
    QualityTracker tracker;
    if (!random.fill(tracker.id_key)) tracker.id_key.fill(0);
    return tracker;
}

void put_player_quality(QualityTracker& tracker, u64 tunnel_id, LocalSample sample) {
    tracker.local_samples[tunnel_id] = sample;
}

u32 quality_sample_age_ok(const QualityTracker& tracker, u64 now, u64 tunnel_id) {
    const auto found = tracker.local_samples.find(tunnel_id);
    if (found == tracker.local_samples.end()) return 0;
    const LocalSample& sample = found->second;
    if (sample.state != LocalState::measured || age(now, sample.at) > k_local_fresh_ms) return 0;
    // 0 means no fresh value to the caller, so a measured 0 is raised to 1.
    return std::max<u32>(sample.rtt_us, 1);
}

void expire_quality_samples(QualityTracker& tracker, u64 now) {
    erase_older(tracker.players, now, [](const TrackedPlayer& player) { return player.received_at; });
    erase_older(tracker.assemblies, now, [](const ReportAssembly& assembly) { return assembly.last_part; });
    erase_older(tracker.marks, now, [](const ReportMark& mark) { return mark.at; });
}

void add_report_part(QualityTracker& tracker, u64 now, u16 pop_id, const link::LinkEvent::ReportPart& part,
                     const datapath::FlowTable& flows) {
    // Also bounds the shift below: an index under 8 fits the bits of parts_seen.
    if (part.count == 0 || part.count > k_max_report_parts || part.index >= part.count) return;
    ++tracker.counters.reports;
    tracker.marks[pop_id] = ReportMark{now, part.forwarded};

    ReportAssembly& assembly = tracker.assemblies[pop_id];
    // A new entry has part count 0, which no accepted part has, so the first part always starts
    // here. An unfinished report is dropped without finish_report and thus removes no players.
    if (assembly.report_id != part.report_sequence || assembly.part_count != part.count)
        assembly = ReportAssembly{part.report_sequence, part.count, 0, {}, now};
    assembly.last_part = now;

    for (const proto::PlayerSample& sample : part.samples) {
        ++tracker.counters.samples;
        if (file_sample(tracker, now, pop_id, sample, flows)) assembly.keys.push_back(flow_key_of(sample));
    }

    // A part that arrives twice sets the same bit and counts once; a report of three parts is
    // complete at binary 111.
    assembly.parts_seen = static_cast<u8>(assembly.parts_seen | (1u << part.index));
    if (std::popcount(assembly.parts_seen) == assembly.part_count) {
        // The keys are moved out first because the erase destroys the assembly that the reference
        // names.
        std::vector<FlowKey> reported = std::move(assembly.keys);
        tracker.assemblies.erase(pop_id);
        finish_report(tracker, pop_id, std::move(reported));
    }
}

}  // namespace veskaloom::quality
