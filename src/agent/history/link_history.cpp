/*
 * Turns running link counters into a bounded series of samples per PoP address, then into the
 * arrays shown as JSON. advance_history keeps the last reading beside the samples, since rates and
 * keepalive counts are differences between two steps. It pushes equally many samples to the
 * entries it holds, so their series stay aligned in time, and history_view slides a loss window
 * over them. The way meter at the end is separate: it gathers round trips and closes a point from
 * them and the byte totals.
 */
#include "agent/history/link_history.hpp"

#include <algorithm>
#include <limits>

#include "base/decimal.hpp"

namespace veskaloom::history {

namespace {

// Window width in samples, about one minute. LinkHistory::max_samples includes 11 samples of
// lead-in for it, so the two must change together.
constexpr std::size_t loss_window = 12;
constexpr u64 min_keepalives_for_loss = 50;

// A counter or clock that went back gives 0 instead of wrapping to a huge unsigned difference.
u64 increase(u64 now, u64 before) { return now >= before ? now - before : 0; }

// A jump too large for the sample's u32 field counts as 0 rather than being cut to an arbitrary
// value.
u32 count_increase(u64 now, u64 before) {
    const u64 delta = increase(now, before);
    return delta > std::numeric_limits<u32>::max() ? 0 : static_cast<u32>(delta);
}

void push_sample(PopHistory& entry, const HistorySample& sample) {
    entry.samples.push_back(sample);
    if (entry.samples.size() > LinkHistory::max_samples) entry.samples.pop_front();
    // Counts the empty samples since the last present one; make_room picks its victim by this.
    entry.idle_steps = sample.present ? 0 : entry.idle_steps + 1;
}

// Makes room for a new address: evicts the entry idle longest (the last such on a tie);
// entries that had a sample in the previous step are never evicted.
bool make_room(LinkHistory& history) {
    if (history.entries.size() < LinkHistory::max_entries) return true;
    auto victim = history.entries.end();
    for (auto it = history.entries.begin(); it != history.entries.end(); ++it) {
        if (it->second.idle_steps > 0 &&
            (victim == history.entries.end() || it->second.idle_steps >= victim->second.idle_steps))
            victim = it;
    }
    // With all eight entries active there is no victim, and the caller leaves the new link out of
    // this step.
    if (victim == history.entries.end()) return false;
    history.entries.erase(victim);
    return true;
}

}  // namespace

u64 bits_per_second(u64 byte_increase, u64 elapsed_ms) {
    // Multiplies before dividing to keep precision: 625000 bytes in 5000 ms give 5000000000 / 5000
    // = 1000000 bit/s.
    u64 bits_ms = 0;
    if (__builtin_mul_overflow(byte_increase, u64{8000}, &bits_ms))
        return std::numeric_limits<u64>::max() / elapsed_ms;
    return bits_ms / elapsed_ms;
}

bool history_step_due(const LinkHistory& history, u64 now_ms) {
    // The first step is due at once. The comparison before the subtraction keeps a clock that went
    // back from wrapping into a due step.
    return !history.last_step_ms ||
           (now_ms >= *history.last_step_ms && now_ms - *history.last_step_ms > LinkHistory::step_ms - 1);
}

void advance_history(LinkHistory& history, u64 now_ms, std::span<const LinkReading> links) {
    u64 elapsed = LinkHistory::step_ms;
    // At least 1, because elapsed becomes a divisor in bits_per_second.
    if (history.last_step_ms) elapsed = std::max<u64>(increase(now_ms, *history.last_step_ms), 1);
    history.last_step_ms = now_ms;

    // From 10000 ms on, whole steps were missed: 17000 ms gives 17000 / 5000 - 1 = 2 empty
    // samples, and the current step's own sample follows at the end. The cap bounds the loop after
    // a long pause.
    if (elapsed > 2 * LinkHistory::step_ms - 1) {
        const u64 gaps = std::min<u64>(elapsed / LinkHistory::step_ms - 1, LinkHistory::max_samples);
        for (auto& [address, entry] : history.entries)
            for (u64 i = 0; i < gaps; ++i) push_sample(entry, HistorySample{});
    }

    // Collected first and pushed once at the end, so two links to one address still add a single
    // sample.
    std::map<Ipv4Endpoint, HistorySample> step_samples;
    for (const LinkReading& link : links) {
        auto found = history.entries.find(link.address);
        if (found == history.entries.end()) {
            // A link that is down opens no entry, so it cannot evict an address that has history.
            if (!link.up || !make_room(history)) continue;
            found = history.entries.emplace(link.address, PopHistory{}).first;
        }
        PopHistory& entry = found->second;
        const std::optional<LinkReading> previous = entry.previous;
        // Stored even for a link that is down, so the next step compares against a reading one
        // step old.
        entry.previous = link;
        if (!link.up) continue;

        HistorySample sample{.present = true, .srtt_us = link.srtt_us};
        // Totals of different sockets are not comparable, and after a missed step the increase
        // would cover several steps. In both cases the sample keeps its round trip but carries no
        // counts or rates.
        if (previous && previous->socket_id == link.socket_id && elapsed < 2 * LinkHistory::step_ms) {
            sample.answered = count_increase(link.keepalives_answered, previous->keepalives_answered);
            sample.lost = count_increase(link.keepalives_lost, previous->keepalives_lost);
            sample.down_bps =
                bits_per_second(increase(link.bytes_received, previous->bytes_received), elapsed);
            sample.up_bps = bits_per_second(increase(link.bytes_sent, previous->bytes_sent), elapsed);
            sample.rates_valid = true;
        }
        step_samples[link.address] = sample;  // a later link to the same address wins
    }

    for (auto& [address, entry] : history.entries) {
        auto sample = step_samples.find(address);
        push_sample(entry, sample != step_samples.end() ? sample->second : HistorySample{});
    }
}

std::optional<History> history_view(const LinkHistory& history, Ipv4Endpoint address) {
    auto found = history.entries.find(address);
    if (found == history.entries.end()) return std::nullopt;
    const auto& samples = found->second.samples;

    History view;
    // With 131 samples this is 11: the first 11 only feed the loss sums, so the first point shown
    // already has a full window.
    const std::size_t first_shown =
        samples.size() > History::max_points ? samples.size() - History::max_points : 0;
    u64 window_answered = 0;
    u64 window_lost = 0;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const HistorySample& sample = samples[i];
        window_answered += sample.answered;
        window_lost += sample.lost;
        // At i = 12 sample 0 leaves the sums, which then cover samples 1 to 12.
        if (i >= loss_window) {
            window_answered -= samples[i - loss_window].answered;
            window_lost -= samples[i - loss_window].lost;
        }
        if (i < first_shown) continue;

        std::optional<double> ping;
        // Rounds to a tenth of a millisecond in integers: 12345 us gives 12395 / 100 = 123, shown
        // as 12.3.
        if (sample.srtt_us) ping = static_cast<double>((u64{*sample.srtt_us} + 50) / 100) / 10.0;
        view.ping_ms.push_back(ping);

        const u64 total = window_answered + window_lost;
        std::optional<double> loss;
        // Too few keepalives, or a step without a sample, give null. Otherwise rounds to a tenth
        // of a percent: 1 lost of 60 gives (2000 + 60) / 120 = 17, shown as 1.7.
        if (sample.present && total >= min_keepalives_for_loss)
            loss = static_cast<double>((window_lost * 2000 + total) / (2 * total)) / 10.0;
        view.loss_percent.push_back(loss);

        // Null means no comparison was possible, unlike a measured rate of 0.
        view.down_bps.push_back(sample.rates_valid ? std::optional<u64>(sample.down_bps) : std::nullopt);
        view.up_bps.push_back(sample.rates_valid ? std::optional<u64>(sample.up_bps) : std::nullopt);
    }
    return view;
}

WayMeter::WayMeter(u64 now_ms, u64 received_total, u64 sent_total)
    : last_point_ms(now_ms), last_received(received_total), last_sent(sent_total) {}

// An early call returns before touching the baselines, so bytes and round trips carry over to the
// next point. Missed points are not filled in: a call after 18 s adds one point with rates
// averaged over the 18 s.
void byte_rate_meter(WayMeter& meter, u64 now_ms, u64 received_total, u64 sent_total) {
    const u64 elapsed = increase(now_ms, meter.last_point_ms);
    if (elapsed <= 5999) return;

    std::optional<double> ping;
    if (!meter.pending_rtt_ms.empty()) {
        double sum = 0;
        for (double rtt : meter.pending_rtt_ms) sum += rtt;
        ping = round_to_tenth(sum / static_cast<double>(meter.pending_rtt_ms.size()));
        meter.pending_rtt_ms.clear();
    }

    WayHistory& way = meter.history;
    way.ping_ms.push_back(ping);
    way.down_bps.push_back(bits_per_second(increase(received_total, meter.last_received), elapsed));
    way.up_bps.push_back(bits_per_second(increase(sent_total, meter.last_sent), elapsed));
    // The three deques grow together, so one size check serves them all.
    if (way.ping_ms.size() > WayHistory::max_points) {
        way.ping_ms.pop_front();
        way.down_bps.pop_front();
        way.up_bps.pop_front();
    }
    meter.last_point_ms = now_ms;
    meter.last_received = received_total;
    meter.last_sent = sent_total;
}

const json::Record<History>& history_record() {
    using Points = std::vector<std::optional<double>>;
    using Rates = std::vector<std::optional<u64>>;
    static const auto record =
        json::Record<History>("History")
            .required("step_s", &History::step_s, json::unsigned_integer<u32>())
            .required("ping_ms", &History::ping_ms, json::list_of<Points>(json::optional_of(json::number())))
            .required("loss_percent", &History::loss_percent,
                      json::list_of<Points>(json::optional_of(json::number())))
            .required("down_bps", &History::down_bps,
                      json::list_of<Rates>(json::optional_of(json::unsigned_integer<u64>())))
            .required("up_bps", &History::up_bps,
                      json::list_of<Rates>(json::optional_of(json::unsigned_integer<u64>())));
    return record;
}

// Uses the same JSON name as the record above, but has no loss_percent.
const json::Record<WayHistory>& way_history_record() {
    using Points = std::deque<std::optional<double>>;
    using Rates = std::deque<std::optional<u64>>;
    static const auto record =
        json::Record<WayHistory>("History")
            .required("step_s", &WayHistory::step_s, json::unsigned_integer<u32>())
            .required("ping_ms", &WayHistory::ping_ms,
                      json::list_of<Points>(json::optional_of(json::number())))
            .required("down_bps", &WayHistory::down_bps,
                      json::list_of<Rates>(json::optional_of(json::unsigned_integer<u64>())))
            .required("up_bps", &WayHistory::up_bps,
                      json::list_of<Rates>(json::optional_of(json::unsigned_integer<u64>())));
    return record;
}

}  // namespace veskaloom::history
