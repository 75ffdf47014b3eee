/*
 * Takes a probe measurement through its whole life with times passed in by hand: plan the pings,
 * send those that are due, match pongs to pending pings, and sum up round trip and loss for each
 * endpoint. Every step works on the same Measurement, so the order matters: a pong counts only
 * after its ping was sent. Tests decode the random token from the sent bytes to build a matching
 * pong.
 */
#include "agent/measure/measurement.hpp"

#include <gtest/gtest.h>

#include "proto/control.hpp"

namespace veskaloom::measure {
namespace {

using Pops = std::vector<std::optional<u16>>;

std::vector<std::pair<u64, std::size_t>> times(const Measurement& measurement) {
    std::vector<std::pair<u64, std::size_t>> out;
    for (const PlannedProbe& probe : measurement.plan) out.emplace_back(probe.at_ms, probe.endpoint);
    return out;
}

// std::get throws if the datagram holds some other message than a ping.
u64 token_of(const ProbeDatagram& datagram) {
    EXPECT_EQ(datagram.bytes.size(), 40u);
    auto packet = proto::decode_control_packet(datagram.bytes);
    EXPECT_TRUE(packet.has_value());
    return std::get<proto::Ping>(packet->message).token;
}

// Only the encoded length is returned, so the unused rest of the buffer never reaches the decoder.
ByteBuffer pong(u64 token, u16 pop_id, bool flagged = false) {
    std::array<u8, 64> buffer;
    const proto::Message message = proto::Pong{token, pop_id, flagged};
    const std::size_t length = *proto::encode_unauthenticated_control(message, buffer);
    return ByteBuffer(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(length));
}

// Stands for a system without entropy, to show that a ping is skipped when its token cannot be
// drawn.
class FailingRandom final : public RandomSource {
public:
    Result<void> fill(std::span<u8>) override { return Error("no entropy"); }
};

TEST(PlanMeasurement, SpreadsEndpointsOverThreeRounds) {
    const Pops two(2);
    const Measurement measurement = plan_measurement(1000, two);
    // Two endpoints in three rounds make six pings 150 ms apart, and end_ms is the time of the
    // last: 1000 + 5 * 150 = 1750.
    const std::vector<std::pair<u64, std::size_t>> expected = {{1000, 0}, {1150, 1}, {1300, 0},
                                                               {1450, 1}, {1600, 0}, {1750, 1}};
    EXPECT_EQ(times(measurement), expected);
    EXPECT_EQ(measurement.end_ms, 1750u);

    const Measurement many = plan_measurement(0, Pops(400));
    // 400 endpoints in three rounds make 1200 pings. They are packed so closely that the first two
    // share the same millisecond.
    ASSERT_EQ(many.plan.size(), 1200u);
    EXPECT_EQ(times(many)[0], (std::pair<u64, std::size_t>{0, 0}));
    EXPECT_EQ(times(many)[1], (std::pair<u64, std::size_t>{0, 1}));

    const Measurement none = plan_measurement(500, Pops{});
    EXPECT_TRUE(none.plan.empty());
    EXPECT_EQ(none.end_ms, 500u);
    EXPECT_TRUE(sample_summary(none).empty());
}

TEST(SendDueProbes, SendsWhatIsDueOnceAndCatchesUp) {
    SeededRandom random(1);
    Measurement measurement = plan_measurement(1000, Pops(2));
    EXPECT_TRUE(send_due_probes(measurement, 999, random).empty());
    EXPECT_EQ(send_due_probes(measurement, 1000, random).size(), 1u);
    EXPECT_TRUE(send_due_probes(measurement, 1000, random).empty());
    // The five remaining pings are overdue and come out together in plan order. The first of them
    // is plan entry 1, hence the shifted index in the check below.
    const auto late = send_due_probes(measurement, 3000, random);
    ASSERT_EQ(late.size(), 5u);
    for (std::size_t i = 0; i < late.size(); ++i) EXPECT_EQ(late[i].endpoint, (i + 1) % 2);
    EXPECT_TRUE(measurement.all_sent());
    EXPECT_EQ(measurement.pending.size(), 6u);

    FailingRandom failing;
    Measurement skipped = plan_measurement(0, Pops(1));
    // Skipped pings are used up, not retried: everything counts as sent in the plan while the
    // endpoint's own count stays 0.
    EXPECT_TRUE(send_due_probes(skipped, 5000, failing).empty());
    EXPECT_TRUE(skipped.all_sent());
    EXPECT_EQ(skipped.endpoints[0].sent, 0u);
    EXPECT_EQ(sample_summary(skipped)[0].status, ProbeStatus::no_sample);
}

TEST(RecordProbeReply, MatchesPongsByTokenAndPop) {
    SeededRandom random(2);
    // The first endpoint takes a pong from any pop id, the second only from 5.
    Measurement measurement = plan_measurement(0, Pops{std::nullopt, u16{5}});
    const auto first = send_due_probes(measurement, 150, random);
    ASSERT_EQ(first.size(), 2u);
    const u64 any_pop = token_of(first[0]);
    const u64 pop_five = token_of(first[1]);

    // An unknown token, a wrong pop id, a ping and a truncated datagram must each be turned down
    // without using up a pending ping.
    EXPECT_FALSE(record_probe_reply(measurement, 160, pong(any_pop + 1, 9)));
    EXPECT_FALSE(record_probe_reply(measurement, 160, pong(pop_five, 6)));
    EXPECT_FALSE(record_probe_reply(measurement, 160, first[0].bytes));  // a ping, not a pong
    EXPECT_FALSE(record_probe_reply(measurement, 160, ByteView(first[0].bytes).first(20)));
    EXPECT_EQ(measurement.pending.size(), 2u);

    // The round trip counts from the real send time, not the planned one: 190 - 150 = 40 ms.
    // Accepting the pong removes its pending ping, so the repeat that follows finds nothing.
    EXPECT_TRUE(record_probe_reply(measurement, 190, pong(any_pop, 9)));
    EXPECT_FALSE(record_probe_reply(measurement, 195, pong(any_pop, 9)));
    // A clock earlier than the send time gives a 0 ms sample.
    EXPECT_TRUE(record_probe_reply(measurement, 100, pong(pop_five, 5, true)));

    const auto summary = sample_summary(measurement);
    EXPECT_EQ(summary[0], (ProbeSummary{40, 0, ProbeStatus::measured}));
    EXPECT_EQ(summary[1], (ProbeSummary{0, 0, ProbeStatus::flagged}));
}

TEST(SampleSummary, MedianAndLoss) {
    struct Case {
        std::vector<u64> rtts;  // one pong per entry, for the first pings in order
        ProbeSummary summary;
    };
    // Loss is a whole percentage of the three pings, rounded down: one missing pong gives 33, two
    // give 66.
    const Case cases[] = {
        {{30, 10, 20}, {20, 0, ProbeStatus::measured}},
        {{10, 20}, {20, 33, ProbeStatus::measured}},  // even count: the upper middle value
        {{70}, {70, 66, ProbeStatus::measured}},
        {{}, {0, 0, ProbeStatus::no_sample}},
    };
    for (const Case& c : cases) {
        SeededRandom random(3);
        Measurement measurement = plan_measurement(0, Pops(1));
        // All three pings are due by 1000 and share that send time, so a pong at 1000 + rtt
        // measures exactly rtt.
        const auto pings = send_due_probes(measurement, 1000, random);
        ASSERT_EQ(pings.size(), 3u);
        for (std::size_t i = 0; i < c.rtts.size(); ++i)
            EXPECT_TRUE(record_probe_reply(measurement, 1000 + c.rtts[i], pong(token_of(pings[i]), 1)));
        EXPECT_EQ(sample_summary(measurement)[0], c.summary);
    }
}

}  // namespace
}  // namespace veskaloom::measure
