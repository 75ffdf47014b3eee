/*
 * Feeds report parts into a QualityTracker and reads its public fields to see which flows are
 * followed, which are forgotten and what is stored for them. A sample is filed only when the flow
 * table knows its flow and its via_pop is the PoP that sent the report, so the tests fill the
 * table first. Time is passed in as plain milliseconds, which lets them step over limits without
 * waiting. The later tests cover expiry, the local round trip and the tracker's id key.
 */
#include "agent/quality/quality_tracker.hpp"

#include <gtest/gtest.h>

#include "base/random.hpp"
#include "quality_fixtures.hpp"

namespace veskaloom::quality {
namespace {

using namespace test;

class ReportIntake : public ::testing::Test {
protected:
    ReportIntake() {
        // Flows 1 to 4 belong to tunnel 7; a higher number, such as 9, stands for a flow the table
        // doesn't know.
        for (u8 n = 1; n <= 4; ++n) flows.insert(flow(n), 7, k_pop, 0);
    }

    // The default reporter matches the via_pop that sample_of sets, so a plain sample passes the
    // reporter check.
    void add(u64 now, const link::LinkEvent::ReportPart& part, u16 pop = k_pop) {
        add_report_part(tracker, now, pop, part, flows);
    }
    bool tracked(u8 n) const { return tracker.players.contains(flow(n)); }

    QualityTracker tracker;
    datapath::FlowTable flows = flow_table();
};

// The three parts are one of 9, one of 0, and index 2 of 2, where indexes start at 0 and end at 1.
// They share one tracker, so each must be refused before any counter, mark or player is touched.
TEST_F(ReportIntake, PartsOutOfRangeChangeNothing) {
    const auto sample = sample_of(flow(1));
    for (const auto& part :
         {part_of({sample}, 1, 0, 9), part_of({sample}, 1, 0, 0), part_of({sample}, 1, 2, 2)}) {
        add(1000, part);
        EXPECT_EQ(tracker.counters, documents::ReportCounters{});
        EXPECT_TRUE(tracker.marks.empty());
        EXPECT_TRUE(tracker.players.empty());
    }
}

TEST_F(ReportIntake, CountsEverySampleAndFilesOnlyKnownFlowsOfTheReportingPop) {
    // Flow 2 is in the table, so only the mismatch between via_pop and the reporting PoP can keep
    // it out.
    proto::PlayerSample via_other = sample_of(flow(2));
    via_other.via_pop = k_other_pop;
    add(1000, part_of({sample_of(flow(1)), via_other, sample_of(flow(9))}, 1, 0, 1, true));
    // The 3 counts the samples in the part, including the two that are not filed.
    EXPECT_EQ(tracker.counters, (documents::ReportCounters{1, 3, 1, 1, 0}));
    EXPECT_TRUE(tracked(1));
    EXPECT_FALSE(tracked(2));
    EXPECT_EQ(tracker.players.at(flow(1)).tunnel_id, 7u);
    EXPECT_EQ(tracker.players.at(flow(1)).reporting_pop, k_pop);
    EXPECT_EQ(tracker.marks.at(k_pop).at, 1000u);
    EXPECT_TRUE(tracker.marks.at(k_pop).incomplete);
}

TEST_F(ReportIntake, FollowsAtMost1024Flows) {
    std::vector<proto::PlayerSample> samples;
    for (u32 n = 0; n < 1025; ++n) {
        FlowKey key = flow(1);
        // Ports 1000 to 2024 make 1025 different keys. All of them go into the flow table, so only
        // the limit can turn one away.
        key.player_port = static_cast<u16>(1000 + n);
        flows.insert(key, 7, k_pop, 0);
        samples.push_back(sample_of(key));
    }
    add(1000, part_of(samples));
    EXPECT_EQ(tracker.players.size(), 1024u);
    EXPECT_EQ(tracker.counters.full, 1u);
}

TEST_F(ReportIntake, ACompleteReportForgetsTheFlowsItNoLongerMentions) {
    add(1000, part_of({sample_of(flow(1)), sample_of(flow(2)), sample_of(flow(3))}));
    proto::PlayerSample other = sample_of(flow(4));
    // The flow table lists flow 4 under k_pop, but filing goes by the sample's via_pop, so the
    // other PoP's report is accepted.
    other.via_pop = k_other_pop;
    add(1000, part_of({other}), k_other_pop);

    add(2000, part_of({sample_of(flow(1))}, 2, 0, 2));
    EXPECT_TRUE(tracked(2) && tracked(3)) << "the report is not complete yet";
    // Index 0 arrives twice: completeness depends on which indexes have come, not on how many
    // parts.
    add(2100, part_of({sample_of(flow(1))}, 2, 0, 2));
    EXPECT_TRUE(tracked(2) && tracked(3)) << "a repeated part does not complete it";
    // Part 1 completes report 2. Flow 1 was named only in part 0, so the mentions are collected
    // over both parts, and flow 3, named in neither, is dropped.
    add(2200, part_of({sample_of(flow(2))}, 2, 1, 2));
    EXPECT_TRUE(tracked(1) && tracked(2));
    EXPECT_FALSE(tracked(3));
    EXPECT_TRUE(tracked(4)) << "another PoP's flow";
    EXPECT_FALSE(tracker.assemblies.contains(k_pop));

    add(3000, part_of({sample_of(flow(1))}, 3, 0, 2));
    // Report 4 replaces the open report 3 and may start with its second part; flow 2, missing from
    // the part of report 3 that came, is still kept.
    add(3100, part_of({}, 4, 1, 2));  // a new report before the old one completed
    EXPECT_TRUE(tracked(2)) << "an unfinished report forgets nothing";
    EXPECT_EQ(tracker.assemblies.at(k_pop).report_id, 4u);
    add(3200, part_of({}, 4, 0, 2));
    EXPECT_FALSE(tracked(1) || tracked(2)) << "the complete report 4 names no flow";
}

// The values differ from each other, so two fields read from each other's place would show. Kind 5
// is split into a method and a sub-method, and an entry_pop other than the reporter does not stop
// the filing.
TEST_F(ReportIntake, FilesTheSampleLayout) {
    proto::PlayerSample sample = sample_of(flow(1));
    sample.kind = 5;
    sample.entry_pop = k_other_pop;
    sample.value_18 = k_flag_relayed | k_flag_mesh_measured;
    sample.value_20_us = 35000;
    sample.value_24 = 1500;
    sample.value_28 = 4;
    sample.value_30 = 12;
    sample.value_32 = 600;
    sample.value_36 = 8000;
    sample.value_40 = 300;
    sample.value_44 = 5;
    add(1000, part_of({sample}));
    const TrackedPlayer& player = tracker.players.at(flow(1));
    EXPECT_EQ(player.method, k_method_family);
    EXPECT_EQ(player.sub_method, k_sub_method_stun_live);
    EXPECT_TRUE(player.live());
    EXPECT_EQ(player.entry_pop, k_other_pop);
    EXPECT_EQ(player.via_pop, k_pop);
    EXPECT_EQ(player.flags, k_flag_relayed | k_flag_mesh_measured);
    EXPECT_EQ(player.protocol, proto::k_ip_protocol_tcp);
    EXPECT_EQ((std::array<u32, 5>{player.rtt_us, player.jitter_us, player.connected_s, player.mesh_rtt_us,
                                  player.mesh_jitter_us}),
              (std::array<u32, 5>{35000, 1500, 600, 8000, 300}));
    EXPECT_EQ((std::array<u16, 3>{player.reported_age_s, player.resent_permille, player.mesh_loss_permille}),
              (std::array<u16, 3>{4, 12, 5}));
    EXPECT_EQ(player.received_at, 1000u);
}

// Copies the history from oldest to newest; an empty slot is a step without a usable sample.
std::vector<std::optional<float>> slots(const RttHistory& history) {
    std::vector<std::optional<float>> values;
    for (std::size_t i = 0; i < history.size(); ++i) values.push_back(history.at(i));
    return values;
}

// A step is 10 s long: time 0 falls in step 0 and 25000 in step 2, which leaves step 1 as an empty
// slot.
TEST_F(ReportIntake, LiveSamplesKeepAHistoryStepByStep) {
    auto live = [](u32 rtt_us, u8 flags = 0) {
        proto::PlayerSample sample = sample_of(flow(1));
        sample.kind = k_method_tcp_live;
        sample.value_20_us = rtt_us;
        sample.value_18 = flags;
        return sample;
    };
    add(0, part_of({live(20000)}));
    add(25000, part_of({live(30000)}));
    // Held across the later reports. Each of them names flow 1 again, so its entry is not
    // forgotten and the reference stays good.
    const RttHistory& history = tracker.players.at(flow(1)).history;
    EXPECT_EQ(slots(history), (std::vector<std::optional<float>>{20.0f, std::nullopt, 30.0f}));
    EXPECT_EQ(history.last_step(), 2u);

    // 26000 to 28000 all lie in step 2. A round trip of 0 and a stale flag each make a sample
    // unusable.
    add(26000, part_of({live(0)}));
    add(27000, part_of({live(31000, k_flag_stale)}));
    EXPECT_EQ(history.at(2), 30.0f) << "an unusable sample leaves the step's slot alone";
    add(28000, part_of({live(32500)}));
    EXPECT_EQ(history.at(2), 32.5f) << "a usable one replaces it";
    add(31000, part_of({live(0)}));
    EXPECT_EQ(slots(history).back(), std::nullopt) << "an unusable sample of a new step is an empty slot";

    // 200 steps later than step 3, far more than the 90 slots kept, so the old values have all
    // moved out and only the newest slot is filled.
    add(31000 + 200 * 10000, part_of({live(40000)}));
    EXPECT_EQ(history.size(), 90u);
    EXPECT_EQ(history.at(89), 40.0f);
    EXPECT_EQ(history.at(0), std::nullopt);

    proto::PlayerSample joined = live(50000);
    joined.kind = k_method_tcp_join;
    add(3000000, part_of({joined}));
    EXPECT_EQ(history.at(89), 40.0f) << "a join measurement is not history";
}

TEST(QualityTracker, ExpiresReportsAfter6000MsAndKeepsLocalSamples) {
    datapath::FlowTable flows = flow_table();
    flows.insert(flow(1), 7, k_pop, 0);
    flows.insert(flow(2), 7, k_pop, 0);
    QualityTracker tracker;
    // Part 0 of 2 leaves an open assembly, but its sample is filed at once, without waiting for
    // the rest.
    add_report_part(tracker, 1000, k_pop, part_of({sample_of(flow(1))}, 1, 0, 2), flows);
    add_report_part(tracker, 2000, k_other_pop, part_of({}), flows);
    put_player_quality(tracker, 7, {LocalState::measured, 2000, 0});

    expire_quality_samples(tracker, 7000);
    EXPECT_EQ(tracker.players.size(), 1u) << "exactly 6000 ms old";
    EXPECT_EQ(tracker.marks.size(), 2u);
    EXPECT_EQ(tracker.assemblies.size(), 1u);
    // At 7001 the things from time 1000 are 6001 ms old and go, while the other PoP's mark from
    // 2000 is 5001 ms old and stays.
    expire_quality_samples(tracker, 7001);
    EXPECT_TRUE(tracker.players.empty());
    EXPECT_TRUE(tracker.assemblies.empty());
    EXPECT_EQ(tracker.marks.size(), 1u);
    expire_quality_samples(tracker, 1'000'000);
    EXPECT_TRUE(tracker.marks.empty());
    EXPECT_EQ(tracker.local_samples.size(), 1u);
}

// Zero means no usable value, so a measured 0 is raised to 1. The limit is 90 s inclusive: a
// sample stored at 1000 still counts at 91000 and no longer at 91001.
TEST(QualityTracker, LocalRoundTripIsUsableWhileMeasuredAndFresh) {
    QualityTracker tracker;
    EXPECT_EQ(quality_sample_age_ok(tracker, 0, 7), 0u);
    const struct {
        LocalSample sample;
        u64 now;
        u32 expected;
    } cases[] = {
        {{LocalState::measured, 2000, 1000}, 91000, 2000},
        {{LocalState::measured, 2000, 1000}, 91001, 0},
        {{LocalState::measured, 2000, 5000}, 1000, 2000},  // stored after now
        {{LocalState::measured, 0, 1000}, 1000, 1},
        {{LocalState::probe_failed, 2000, 1000}, 1000, 0},
        {{LocalState::not_measurable, 2000, 1000}, 1000, 0},
    };
    for (const auto& c : cases) {
        put_player_quality(tracker, 7, c.sample);
        EXPECT_EQ(quality_sample_age_ok(tracker, c.now, 7), c.expected) << c.now;
    }
}

TEST(QualityTracker, DrawsItsIdKeyAndFallsBackToZero) {
    SeededRandom random(1);
    EXPECT_NE(new_quality_tracker(random).id_key, (std::array<u8, 16>{}));

    class FailingRandom final : public RandomSource {
        Result<void> fill(std::span<std::uint8_t> out) override {
            // Writes bytes before failing, so the check below would notice a tracker that kept
            // them.
            std::ranges::fill(out, 0xaa);
            return Error("no entropy");
        }
    } failing;
    EXPECT_EQ(new_quality_tracker(failing).id_key, (std::array<u8, 16>{}));
}

}  // namespace
}  // namespace veskaloom::quality
