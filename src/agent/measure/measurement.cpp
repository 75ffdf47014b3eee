/*
 * Carries a set of ping probes from schedule to summary. Planning fixes all send times up front;
 * sending walks that plan with a cursor and files each ping under its token. A reply looks its
 * token up, removes it and stores a round-trip sample with the endpoint, and the summary works
 * from those samples. All state lives in the Measurement passed in, so the caller decides how long
 * to wait for replies after the last send.
 */
#include "agent/measure/measurement.hpp"

#include <algorithm>
#include <limits>

#include "proto/control.hpp"

namespace veskaloom::measure {

Measurement plan_measurement(u64 start_ms, std::span<const std::optional<u16>> expected_pops) {
    Measurement measurement;
    const std::size_t count = expected_pops.size();
    measurement.endpoints.resize(count);
    for (std::size_t k = 0; k < count; ++k) measurement.endpoints[k].expected_pop = expected_pops[k];
    measurement.plan.reserve(k_rounds * count);
    // With a start of 1000 and two endpoints the send times are 1000, 1150, 1300, 1450, 1600 and
    // 1750, and end_ms becomes 1750.
    for (std::size_t round = 0; round < k_rounds; ++round)
        for (std::size_t k = 0; k < count; ++k)
            measurement.plan.push_back(
                {start_ms + k_round_ms * round + k_round_ms * k / std::max<std::size_t>(count, 1), k});
    // With more than 300 endpoints several share a millisecond; a stable sort keeps those in their
    // given order.
    std::stable_sort(measurement.plan.begin(), measurement.plan.end(),
                     [](const PlannedProbe& a, const PlannedProbe& b) { return a.at_ms < b.at_ms; });
    measurement.end_ms = measurement.plan.empty() ? start_ms : measurement.plan.back().at_ms;
    return measurement;
}

std::optional<ByteBuffer> probe_datagram(u64 token) {
    std::array<u8, 64> buffer;
    const proto::Message ping = proto::Ping{token, proto::k_min_ping_padding};
    const auto length = proto::encode_unauthenticated_control(ping, buffer);
    if (!length) return std::nullopt;
    return ByteBuffer(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*length));
}

std::vector<ProbeDatagram> send_due_probes(Measurement& measurement, u64 now_ms, RandomSource& random) {
    std::vector<ProbeDatagram> due;
    while (!measurement.all_sent() && measurement.plan[measurement.cursor].at_ms <= now_ms) {
        // The cursor moves before anything can fail, so a probe left without a token or datagram
        // is dropped for good; it is not counted in sent and so does not show up as loss.
        const std::size_t endpoint = measurement.plan[measurement.cursor++].endpoint;
        auto token = random.next_u64();
        if (!token) continue;
        std::optional<ByteBuffer> datagram = probe_datagram(*token);
        if (!datagram) continue;
        EndpointProbes& probes = measurement.endpoints[endpoint];
        measurement.pending[*token] = {endpoint, now_ms, probes.expected_pop};
        ++probes.sent;
        due.push_back({endpoint, std::move(*datagram)});
    }
    return due;
}

bool record_probe_reply(Measurement& measurement, u64 now_ms, ByteView datagram) {
    auto packet = proto::decode_control_packet(datagram);
    if (!packet) return false;
    const auto* pong = std::get_if<proto::Pong>(&packet->message);
    if (!pong) return false;
    const auto found = measurement.pending.find(pong->token);
    if (found == measurement.pending.end()) return false;
    const PendingProbe probe = found->second;
    // A pong with the wrong PoP id leaves its token pending, so the right one can still match
    // later.
    if (probe.expected_pop && *probe.expected_pop != pong->pop_id) return false;
    // Once the token is gone, a duplicate of the same pong is no longer counted.
    measurement.pending.erase(found);

    EndpointProbes& probes = measurement.endpoints[probe.endpoint];
    // A time earlier than the send time gives 0 instead of wrapping around.
    const u64 elapsed = now_ms > probe.sent_ms ? now_ms - probe.sent_ms : 0;
    // At most one ping per round reaches an endpoint, so the samples fit.
    if (probes.sample_count < probes.samples_ms.size())
        probes.samples_ms[probes.sample_count++] =
            static_cast<u32>(std::min<u64>(elapsed, std::numeric_limits<u32>::max()));
    probes.flagged |= pong->flagged ? 1 : 0;
    return true;
}

std::vector<ProbeSummary> sample_summary(const Measurement& measurement) {
    std::vector<ProbeSummary> summaries;
    summaries.reserve(measurement.endpoints.size());
    for (const EndpointProbes& probes : measurement.endpoints) {
        if (probes.sample_count == 0) {
            summaries.push_back({});
            continue;
        }
        std::array<u32, k_rounds> samples = probes.samples_ms;
        const auto end = samples.begin() + static_cast<std::ptrdiff_t>(probes.sample_count);
        // An even count takes the upper middle value: samples 20 and 40 give index 1, so 40.
        const auto median = samples.begin() + static_cast<std::ptrdiff_t>(probes.sample_count / 2);
        std::nth_element(samples.begin(), median, end);
        const u32 expected = std::max<u32>(probes.sent, 1);
        const u32 count = static_cast<u32>(probes.sample_count);
        // Three sent and two answered give (3 - 2) * 100 / 3 = 33, rounded down.
        summaries.push_back({*median, (expected > count ? expected - count : 0) * 100 / expected,
                             probes.flagged != 0 ? ProbeStatus::flagged : ProbeStatus::measured});
    }
    return summaries;
}

}  // namespace veskaloom::measure
