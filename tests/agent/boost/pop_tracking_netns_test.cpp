// The PoP measurement and the way track over the fake edge: probes leave from a socket bound
// around the adapter as the engine's do, each PoP answers after its own delay (or not at all),
// and the answers are offered back as the engine would offer them.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "agent/boost/bed/edge_bed.hpp"
#include "agent/boost/bed/pop_lists.hpp"
#include "agent/boost/bypass.hpp"
#include "agent/boost/pop_tracking.hpp"
#include "base/clock.hpp"
#include "platform/unique_fd.hpp"
#include "proto/control.hpp"
#include "testkit/eventually.hpp"
#include "testkit/root.hpp"
#include "testkit/temp_dir.hpp"

namespace veskaloom::boost {
namespace {

using namespace test;

// The bounds in the tests and the times given to the tracker come from this one monotonic clock,
// so they can be compared directly.
u64 clock_ms() { return system_clock().monotonic_ms(); }

// The engine's probe socket, played by the test.
class ProbeSocket {
public:
    void send(const PopProbe& probe) {
        // Done again before each send, because whether the adapter must be avoided depends on the
        // destination and one socket serves all PoPs.
        bind_around_boost_adapter(socket_.get(), probe.to.address);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(probe.to.port);
        to.sin_addr.s_addr = htonl(probe.to.address.to_u32());
        // A fatal assertion only leaves this method, and it needs a void return type; the caller
        // goes on after a failure.
        ASSERT_GT(::sendto(socket_.get(), probe.datagram.data(), probe.datagram.size(), 0,
                           reinterpret_cast<const sockaddr*>(&to), sizeof to),
                  0);
    }

    // Offers every datagram that waits; what the tracker made of each.
    std::vector<OfferedDatagram> offer_waiting(PopTracker& tracker, u64 now) {
        std::vector<OfferedDatagram> offered;
        std::array<u8, 256> buffer;
        // The socket does not block, so recv returns -1 once the queue is empty and the loop ends
        // without waiting. A datagram with no bytes would end it too.
        for (ssize_t length; (length = ::recv(socket_.get(), buffer.data(), buffer.size(), 0)) > 0;)
            offered.push_back(
                offer_pop_datagram(tracker, now, ByteView(buffer).first(static_cast<std::size_t>(length))));
        return offered;
    }

private:
    platform::UniqueFd socket_{::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)};
};

class PopTrackingNetns : public ::testing::Test {
protected:
    void SetUp() override {
        VK_REQUIRE_ROOT("for network namespaces");
        // Four PoPs, each with its number and its delay in milliseconds. The delays of 1 and 2
        // differ enough to tell their round trips apart; 3 and 4 answer without delay unless a
        // test silences them.
        Result<std::unique_ptr<EdgeBed>> bed = EdgeBed::create({{1, 20}, {2, 60}, {3, 0}, {4, 0}}, {});
        ASSERT_TRUE(bed) << bed.error().to_string();
        bed_ = bed.release_value();
        // A socket stays in the network namespace it was created in, so it must not be made before
        // the bed exists; that is why the member is an optional.
        socket_.emplace();
    }

    void load(u64 serial, const std::vector<ListedPop>& pops) {
        signer_.write_cache(dir_.path(), serial, pops);
        // A rewrite within one tick of the file clock must still count as a change.
        const std::filesystem::path cache = dir_ / "pops.toml";
        // The added seconds grow with the serial: lists 1 and 2 written in the same tick end up
        // one and two seconds ahead, so their times differ. Serials must therefore rise within a
        // test, which the reload asks for as well.
        std::filesystem::last_write_time(
            cache, std::filesystem::last_write_time(cache) + std::chrono::seconds(serial));
        // The tracker has to take the list here. Loading the same serial a second time fails this
        // assertion.
        ASSERT_TRUE(reload_pop_list(tracker_, *prober_));
    }

    // Runs the engine's part of a measurement until it has concluded: probes out, answers in.
    MeasurementStep measure(bool on = true, const std::function<void()>& midway = nullptr) {
        MeasurementStep concluded;
        bool started = false;
        veskaloom::test::eventually(
            [&] {
                const u64 now = clock_ms();
                const MeasurementStep step = run_pop_measurement(tracker_, *prober_, now, on, random_);
                // Remembers that a run was seen. An empty measurement means both "not begun" and
                // "concluded", and without this the poll could stop before the run began.
                started = started || tracker_.measurement.has_value();
                for (const PopProbe& probe : step.probes) socket_->send(probe);
                // The clock is read again, because sending took time and the answers are dated by
                // the moment they are offered.
                socket_->offer_waiting(tracker_, clock_ms());
                // A cursor above zero means the run has got past its beginning. This holds for
                // many polls, so `midway` can be called more than once and has to guard itself;
                // midway_done_ is set after the call, so the first call still sees false.
                if (midway && started && tracker_.measurement && tracker_.measurement->cursor > 0) {
                    midway();
                    midway_done_ = true;
                }
                // Gathered over all steps, because a plain assignment would let a later step's
                // false wipe out the true of an earlier one.
                concluded.measured_set_changed = concluded.measured_set_changed || step.measured_set_changed;
                return started && !tracker_.measurement;
            },
            std::chrono::seconds(5));
        return concluded;
    }

    std::unique_ptr<EdgeBed> bed_;
    veskaloom::test::TempDir dir_;
    ListSigner signer_;
    std::shared_ptr<WayProber> prober_ = new_way_prober(std::nullopt);
    PopTracker tracker_{PopListSources{dir_.path(), std::nullopt, signer_.trusted_keys()}};
    SeededRandom random_{3};
    std::optional<ProbeSocket> socket_;  // made in the pc namespace
    bool midway_done_ = false;
};

TEST_F(PopTrackingNetns, MeasuresEachPopWithItsOwnDelayAndLeavesOutTheSilent) {
    bed_->set_silent(3, true);
    // Only PoPs 1 and 2 can end up in the table: 3 is asked but silent, 4 is retired and 5 has no
    // address to send to.
    load(1, {{.id = 1},
             {.id = 2},
             {.id = 3},
             {.id = 4, .state = poplist::PopState::retired},
             {.id = 5, .has_address = false}});
    // Taken before the run, so that the next measurement can be bounded from both sides: no
    // earlier than start plus the interval, no later than now plus the interval.
    const u64 start = clock_ms();
    const MeasurementStep step = measure();
    EXPECT_TRUE(step.measured_set_changed);

    const std::shared_ptr<const PopTable> table = snapshot_ways(*prober_);
    ASSERT_EQ(table->round_trips.size(), 2u);
    // The delay is a hard lower bound. The upper bound leaves 100 ms for a busy machine, so PoP 1
    // has to land between 20 and 119 ms.
    EXPECT_GE(table->round_trips.at(1), 20u);
    EXPECT_LT(table->round_trips.at(1), 120u);
    EXPECT_GE(table->round_trips.at(2), 60u);
    EXPECT_LT(table->round_trips.at(2), 160u);
    EXPECT_EQ(table->scores.at(1), table->round_trips.at(1)) << "no loss";
    // Compares the shared pointers: the table must hold the very list the tracker has, so that
    // round trips and list belong together.
    EXPECT_EQ(table->list, tracker_.list);
    EXPECT_EQ(bed_->pings(3), 3u) << "three rounds, none answered";
    EXPECT_EQ(bed_->pings(4), 0u) << "a retired PoP is never asked";
    EXPECT_GE(tracker_.next_measurement, start + k_measurement_interval_ms);
    EXPECT_LE(tracker_.next_measurement, clock_ms() + k_measurement_interval_ms);
}

TEST_F(PopTrackingNetns, AMeasurementWithoutAnyAnswerIsTriedAgainSooner) {
    // PoPs 3 and 4 of the bed are not in this list, so silencing these two leaves nobody to
    // answer.
    for (const u16 pop : {u16{1}, u16{2}}) bed_->set_silent(pop, true);
    load(1, {{.id = 1}, {.id = 2}});
    measure();
    const std::shared_ptr<const PopTable> table = snapshot_ways(*prober_);
    EXPECT_TRUE(table->round_trips.empty());
    EXPECT_TRUE(table->scores.empty());
    EXPECT_LE(tracker_.next_measurement, clock_ms() + k_measurement_retry_ms);
    // The retry was set when the run concluded, slightly before this reading of the clock, so it
    // lies a little under now plus the retry time. Two seconds are allowed for that gap; the usual
    // interval in its place would break the upper bound above.
    EXPECT_GE(tracker_.next_measurement + 2000, clock_ms() + k_measurement_retry_ms);
}

TEST_F(PopTrackingNetns, ANewListDuringARunWaitsForItsEnd) {
    load(1, {{.id = 1}, {.id = 2}});
    measure(true, [&] {
        // The callback comes again on later polls of the same run. A second load of serial 2 would
        // bring nothing new and fail the assertion inside load.
        if (midway_done_) return;
        load(2, {{.id = 1}, {.id = 2}, {.id = 3}});
        // The new list has three PoPs, but a run under way goes on with the two endpoints it
        // started with, so its answers still match what it asked.
        EXPECT_EQ(tracker_.endpoints.size(), 2u) << "the run keeps its endpoints";
        EXPECT_EQ(tracker_.next_measurement, 0u);
    });
    ASSERT_TRUE(midway_done_);
    // The reload set this to 0 in the middle of the run. The end of the run must not overwrite it
    // with the usual interval, or the new list would wait that long for its first measurement.
    EXPECT_EQ(tracker_.next_measurement, 0u) << "the new list is measured right after";
    // A single step is enough to show it: the run is due at once, takes its endpoints from the new
    // list and hands out its first probes.
    const MeasurementStep next = run_pop_measurement(tracker_, *prober_, clock_ms(), true, random_);
    EXPECT_TRUE(tracker_.measurement);
    EXPECT_EQ(tracker_.endpoints.size(), 3u);
    EXPECT_FALSE(next.probes.empty());
}

TEST_F(PopTrackingNetns, ForgetsLookupsOnlyWhenTheMeasuredPopsChange) {
    load(1, {{.id = 1}, {.id = 2}});
    struct Case {
        const char* name;
        bool silence_second;
        bool changed;
    };
    // The order matters, since each case is compared with the set the one before left: nothing to
    // {1, 2} is a change, {1, 2} again is not, {1, 2} to {1} is one, and {1} again is not.
    const Case cases[] = {{"first answers", false, true},
                          {"the same PoPs answer", false, false},
                          {"PoP 2 falls silent", true, true},
                          {"still silent", true, false}};
    for (const Case& c : cases) {
        bed_->set_silent(2, c.silence_second);
        // The previous run has put the next one off; 0 makes it due now, so that measure() does
        // not wait in vain.
        tracker_.next_measurement = 0;
        EXPECT_EQ(measure().measured_set_changed, c.changed) << c.name;
    }
}

TEST_F(PopTrackingNetns, BoostOffStartsNoRunButFinishesARunningOne) {
    EXPECT_TRUE(run_pop_measurement(tracker_, *prober_, clock_ms(), true, random_).probes.empty())
        << "no list";
    EXPECT_FALSE(tracker_.measurement);
    load(1, {{.id = 1}});
    // A list is loaded and its measurement is due, so it is the switch alone that holds the run
    // back.
    EXPECT_TRUE(run_pop_measurement(tracker_, *prober_, clock_ms(), false, random_).probes.empty());
    EXPECT_FALSE(tracker_.measurement);

    const u64 start = clock_ms();
    EXPECT_EQ(run_pop_measurement(tracker_, *prober_, start, true, random_).probes.size(), 1u);
    // While a run is open, its deadline tells when the next step is due, here 300 ms after the
    // first probes left. Without a run there is none, as checked below.
    EXPECT_EQ(measurement_deadline(tracker_), start + 300);
    // Each remaining step is told that boost is off; the run still concludes and its round trip
    // reaches the table.
    measure(false);
    EXPECT_EQ(snapshot_ways(*prober_)->round_trips.size(), 1u);
    EXPECT_EQ(measurement_deadline(tracker_), std::nullopt);

    tracker_.last_measurement = 1000;
    // Ten minutes after the last measurement. Hastening counts one minute from that last one, 1000
    // + 60000 = 61000, and takes it because it is sooner than 601000.
    tracker_.next_measurement = 601000;
    hasten_pop_measurement(tracker_);
    EXPECT_EQ(tracker_.next_measurement, 61000u) << "boosted traffic: every minute";
    // Calling again changes nothing: the minute is counted from the last measurement and not from
    // the time already set, so repeated calls neither push it back nor pull it closer.
    hasten_pop_measurement(tracker_);
    EXPECT_EQ(tracker_.next_measurement, 61000u);
}

TEST_F(PopTrackingNetns, TheWayTrackFollowsTheWayInUse) {
    bed_->set_pong_delay(1, 25);
    load(1, {{.id = 1}, {.id = 2}});
    const FoundWay first{10, 1, 0, 30, 1, 2, game_address(1)};
    // Boost on and adapter open, with no traffic counted yet; the last two values are the bytes
    // received and sent, as the rates further down show.
    const SweepState open{true, true, 0, 0};

    // Sweep at 1000: a probe to the entry PoP; its pong, 25 ms later, is the way's round trip.
    std::optional<PopProbe> probe = sweep_ping_probes(tracker_, *prober_, first, 1000, open, random_);
    ASSERT_TRUE(probe);
    EXPECT_EQ(probe->to, (Ipv4Endpoint{pop_address(1), k_pop_port}));
    socket_->send(*probe);
    std::vector<OfferedDatagram> offered;
    ASSERT_TRUE(veskaloom::test::eventually(
        [&] { return !(offered = socket_->offer_waiting(tracker_, 1025)).empty(); }));
    EXPECT_EQ(offered[0].kind, PopDatagram::way_ping);
    EXPECT_FALSE(tracker_.way_track->ping_pending);
    // Other pongs are the engine's (its pending echoes); anything else is dropped.
    std::array<u8, 64> pong{};
    // It carries the token of the way's own probe, but that one has been answered and no ping is
    // pending. The tracker must not take it twice, so it passes the token back for the engine to
    // look up.
    const proto::Message stray = proto::Pong{probe->token, 1, false};
    const auto length = proto::encode_unauthenticated_control(stray, pong);
    ASSERT_TRUE(length);
    const OfferedDatagram again = offer_pop_datagram(tracker_, 1030, ByteView(pong).first(*length));
    EXPECT_EQ(again.kind, PopDatagram::other_pong);
    EXPECT_EQ(again.token, probe->token);
    EXPECT_EQ(offer_pop_datagram(tracker_, 1030, as_bytes("not a pong")).kind, PopDatagram::dropped);

    // Six seconds on, the history has its first point; a changed saving keeps the track.
    FoundWay faster = first;
    faster.saved_ms = 12;
    // From 1000 to 7000 is six seconds, and 6000 bytes down in that time make 6000 * 8 / 6 = 8000
    // bits per second; 3000 bytes up make 4000.
    ASSERT_TRUE(sweep_ping_probes(tracker_, *prober_, faster, 7000, {true, true, 6000, 3000}, random_));
    const history::WayHistory& history = tracker_.way_track->meter.history;
    ASSERT_EQ(history.ping_ms.size(), 1u);
    EXPECT_EQ(history.ping_ms[0], 25.0);
    EXPECT_EQ(history.down_bps[0], 8000u);
    EXPECT_EQ(history.up_bps[0], 4000u);
    // The saving is updated in place while the start stays at 1000, because it is not part of what
    // makes a way the same way.
    EXPECT_EQ(tracker_.way_track->way.saved_ms, 12);
    EXPECT_EQ(tracker_.way_track->started, 1000u);
    // The probe made by the sweep at 7000 was never sent, so no answer can be waiting.
    EXPECT_EQ(socket_->offer_waiting(tracker_, 7001).size(), 0u);

    struct Change {
        const char* name;
        std::function<void(FoundWay&)> change;
    };
    // Any one of these makes it a different way, so the track starts over and its history does not
    // mix the round trips of two ways.
    const Change changes[] = {{"another entry", [](FoundWay& way) { way.entry_pop = 2; }},
                              {"another usual PoP", [](FoundWay& way) { way.usual_pop = 1; }},
                              {"another home", [](FoundWay& way) { way.home_pop = std::nullopt; }}};
    u64 now = 8000;
    for (const Change& c : changes) {
        // Each change builds on the way tracked after the previous one, so exactly one field
        // differs from the current track each time.
        FoundWay other = tracker_.way_track->way;
        c.change(other);
        now += 1000;
        ASSERT_TRUE(sweep_ping_probes(tracker_, *prober_, other, now, open, random_)) << c.name;
        // The sweeps run at 9000, 10000 and 11000, so a track that had not been replaced would
        // still show an earlier start.
        EXPECT_EQ(tracker_.way_track->started, now) << c.name;
        EXPECT_TRUE(tracker_.way_track->meter.history.ping_ms.empty()) << c.name;
    }
}

TEST_F(PopTrackingNetns, TheFrontWayIsUsedWhileItsConnectionIsOpenAndNothingElse) {
    load(1, {{.id = 1}, {.id = 2}});
    const FoundWay front_way{std::nullopt, 2, 0, 5, 2, 1, game_address(2)};
    const SweepState open{true, true, 0, 0};
    {
        // The front way counts only while this object lives. It needs a name, since an unnamed
        // result would be destroyed at the end of the statement and withdraw the way before the
        // first sweep.
        const FrontConnection connection = publish_front_stats(prober_, front_way);
        // No way is passed for a flow, so the probe can only come from the published front way,
        // whose entry is PoP 2.
        std::optional<PopProbe> probe =
            sweep_ping_probes(tracker_, *prober_, std::nullopt, 1000, open, random_);
        ASSERT_TRUE(probe);
        EXPECT_EQ(probe->to.address, pop_address(2));
        EXPECT_EQ(tracker_.way_track->way, front_way);

        struct Case {
            const char* name;
            SweepState state;
        };
        // The front connection is still open in both cases, so either switch alone is enough to
        // stop the probes. The first case drops the track; the second begins without one and must
        // not make a new one.
        for (const Case& c :
             {Case{"boost off", {false, true, 0, 0}}, Case{"adapter closed", {true, false, 0, 0}}}) {
            EXPECT_FALSE(sweep_ping_probes(tracker_, *prober_, std::nullopt, 2000, c.state, random_))
                << c.name;
            EXPECT_FALSE(tracker_.way_track) << c.name;
        }
    }
    // The block above has ended and the connection with it. Boost is on and the adapter open
    // again, so only the missing way explains that there is no probe.
    EXPECT_FALSE(sweep_ping_probes(tracker_, *prober_, std::nullopt, 3000, open, random_));
    EXPECT_FALSE(tracker_.way_track) << "no flow and no front connection";
}

}  // namespace
}  // namespace veskaloom::boost
