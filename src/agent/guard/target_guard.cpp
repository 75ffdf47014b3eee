/*
 * Decides from a remembered probe outcome, and from its age, whether a packet may go to a local
 * target. Probes are not run here: admit_to_target and check_target_guard queue requests,
 * take_probe_requests hands them out, and record_probe_outcome brings back the result and releases
 * the packets that waited. waiting_total_ has to equal the number of packets held in all records,
 * so code that adds or drops waiting packets must adjust it. There is no locking, so calls must
 * not overlap.
 */
#include "agent/guard/target_guard.hpp"

#include <algorithm>
#include <string_view>

#include "base/clock.hpp"

namespace veskaloom::guard {
namespace {

bool starts_with(ByteView payload, std::string_view prefix) {
    return payload.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), payload.begin());
}

}  // namespace

bool is_join_request(ByteView payload) {
    return starts_with(payload, "GET /v1/join") || starts_with(payload, "POST /v1/join");
}

GuardVerdict TargetGuard::admit_to_target(u64 now, const GuardTarget& target, bool opens_flow,
                                          ByteView payload, u16 pop_id, ByteView packet) {
    // Checked on packets of open flows as well, since a join request arrives as payload after the
    // connection is set up.
    const bool join_request = is_join_request(payload);
    if (!join_request && !opens_flow) return GuardVerdict::pass;
    Record* record = guard_record(now, target);
    // No record means the table is full even after eviction; the packet is then refused, not let
    // through unchecked.
    if (record == nullptr) return GuardVerdict::refused;

    const u64 outcome_age = age(now, record->outcome_at);
    // A pass wears out in steps. At an age of 90000 ms a new connection still passes and queues a
    // refresh, while a join request, which needs a pass younger than 2000 ms, falls through and
    // waits.
    if (record->outcome == ProbeOutcome::answering) {
        if (join_request) {
            if (outcome_age < k_join_pass_ms) return GuardVerdict::pass;
        } else if (outcome_age < k_pass_refresh_ms) {
            return GuardVerdict::pass;
        } else if (outcome_age < k_pass_expiry_ms) {
            request_target_probe(now, *record);
            return GuardVerdict::pass;
        }
    } else if (record->outcome == ProbeOutcome::join_api) {
        if (outcome_age < k_join_refusal_ms) return GuardVerdict::refused;
    } else if (record->outcome) {
        if (outcome_age < k_failure_refusal_ms) return GuardVerdict::refused;
    }

    // Reached when there is no outcome or the stored one is too old for this packet.
    request_target_probe(now, *record);
    // With either limit reached the packet is not kept, yet the verdict is still waiting.
    if (record->waiting.size() < k_max_waiting_per_record && waiting_total_ < k_max_waiting) {
        record->waiting.push_back(WaitingPacket{pop_id, ByteBuffer(packet.begin(), packet.end())});
        ++waiting_total_;
    }
    return GuardVerdict::waiting;
}

void TargetGuard::check_target_guard(u64 now, const GuardTarget& target) {
    Record* record = guard_record(now, target);
    // A missing outcome also differs from answering and so asks for a probe. The lookup itself
    // renews last_used, which keeps a regularly checked record from going idle.
    if (record != nullptr && record->outcome != ProbeOutcome::answering) request_target_probe(now, *record);
}

ProbeResultHandling TargetGuard::record_probe_outcome(u64 now, const GuardTarget& target,
                                                      ProbeOutcome outcome) {
    auto it = records_.find(target.local);
    if (it == records_.end() || it->second.target.proxy != target.proxy) return {};
    Record& record = it->second;
    // Clearing the request time lets the next probe be asked for at once instead of after the
    // repeat interval.
    record.probe_requested_at.reset();

    const std::optional<ProbeOutcome> before = record.outcome;
    // A probe that timed out says nothing new about a target that answered before.
    if (!(outcome == ProbeOutcome::connect_timed_out && before == ProbeOutcome::answering)) {
        // When this is skipped, the old pass also keeps its old time and goes on ageing.
        record.outcome = outcome;
        record.outcome_at = now;
    }
    ProbeResultHandling handling;
    handling.packets = std::move(record.waiting);
    record.waiting.clear();
    // Has to run before the packets may be cleared below, or the total would stay too high.
    waiting_total_ -= handling.packets.size();
    // True only on the change to join_api, so repeated findings are not reported as new.
    handling.newly_refused = outcome == ProbeOutcome::join_api && before != ProbeOutcome::join_api;
    // A kept pass may be too old to let the packets through; they would only wait again.
    if (record.outcome == ProbeOutcome::answering && age(now, record.outcome_at) >= k_pass_expiry_ms)
        handling.packets.clear();
    return handling;
}

// Overwrites even a fresh pass, so new connections are refused for the next 1000 ms. Packets
// already waiting stay in the record.
void TargetGuard::record_connect_failure(u64 now, Ipv4Endpoint local) {
    auto it = records_.find(local);
    if (it == records_.end()) return;
    it->second.outcome = ProbeOutcome::connect_failed;
    it->second.outcome_at = now;
}

std::vector<GuardTarget> TargetGuard::take_probe_requests() { return std::exchange(probe_requests_, {}); }

void TargetGuard::expire_target_records(u64 now) { evict_idle(now); }

void TargetGuard::forget_target_passes(u64 tunnel_id) {
    for (auto& [key, record] : records_) {
        if (record.target.tunnel_id == tunnel_id && record.outcome == ProbeOutcome::answering) {
            // Only passes are withdrawn; refusals, waiting packets and a pending probe request
            // stay.
            record.outcome.reset();
            record.outcome_at = 0;
        }
    }
}

std::optional<ProbeOutcome> TargetGuard::outcome_of(Ipv4Endpoint local) const {
    auto it = records_.find(local);
    return it == records_.end() ? std::nullopt : it->second.outcome;
}

TargetGuard::Record* TargetGuard::guard_record(u64 now, const GuardTarget& target) {
    auto it = records_.find(target.local);
    if (it == records_.end()) {
        // Eviction scans the whole table, so it runs here only when a new record finds no room.
        if (records_.size() >= k_max_records) {
            evict_idle(now);
            if (records_.size() >= k_max_records) return nullptr;
        }
        it = records_.emplace(target.local, Record{target, std::nullopt, 0, std::nullopt, {}, now}).first;
    }
    Record& record = it->second;
    // An outcome learnt with another PROXY header does not hold for this one.
    if (record.target.proxy != target.proxy) {
        record.outcome.reset();
        record.outcome_at = 0;
        // Without this, a probe requested with the old header could hold back the new one for up
        // to 10 s.
        record.probe_requested_at.reset();
    }
    // Must follow the comparison above, which needs the old choice. It also moves the record to
    // the latest tunnel id, the one forget_target_passes looks for.
    record.target = target;
    record.last_used = now;
    return &record;
}

// Limits an unanswered request to one per 10 s: asked at 5000, it is repeated from 15000 on, not
// at 14999.
void TargetGuard::request_target_probe(u64 now, Record& record) {
    if (record.probe_requested_at && age(now, *record.probe_requested_at) < k_probe_repeat_ms) return;
    record.probe_requested_at = now;
    probe_requests_.push_back(record.target);
}

void TargetGuard::evict_idle(u64 now) {
    std::erase_if(records_, [&](const auto& entry) {
        const Record& record = entry.second;
        if (age(now, record.last_used) < k_record_idle_ms) return false;
        // The waiting packets vanish with the record, so they leave the total first.
        waiting_total_ -= record.waiting.size();
        return true;
    });
}

}  // namespace veskaloom::guard
