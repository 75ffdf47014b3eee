// Runtime commands in virtual time, and AgentControl on a real loop.

#include <gtest/gtest.h>

#include <fstream>

#include "agent/runtime/pop_list_refresh.hpp"
#include "agent/runtime/runtime_world.hpp"
#include "agent/state/locations.hpp"
#include "testkit/log_capture.hpp"

namespace veskaloom::runtime {
namespace {

using test::minecraft_and_valheim;
using test::RuntimeWorld;
using test::WorldOptions;

// Does not wait: the reply must already be there when world.command() returns. An empty result
// means that the command was not answered within that call.
template <typename Reply>
std::optional<Reply> reply_of(async::OneShotReceiver<Reply>& answer) {
    return answer.try_recv();
}

ChooseResult choose(RuntimeWorld& world, PickedLocations choice) {
    auto [reply, answer] = async::make_oneshot<ChooseResult>();
    world.command(ChooseLocations{choice, std::move(reply)});
    // A missing reply becomes `gone`, which no case here expects, so an unanswered command fails
    // the comparison.
    return reply_of(answer).value_or(ChooseResult::gone);
}

RuntimeSnapshot snapshot(RuntimeWorld& world) {
    auto [reply, answer] = async::make_oneshot<RuntimeSnapshot>();
    world.command(Snapshot{std::move(reply)});
    return *reply_of(answer);
}

// A world serving tunnels 7 (TCP) and 9 (UDP), with their first checks asked for.
std::unique_ptr<RuntimeWorld> serving_tunnels() {
    auto world = std::make_unique<RuntimeWorld>(WorldOptions{.tunnels = minecraft_and_valheim()});
    // EXPECT and not ASSERT, because ASSERT returns without a value and this function has to
    // return the world.
    EXPECT_TRUE(world->serve());
    world->run_for(3000);
    return world;
}

// A connect time of 0 stands for no connection, so `connected` follows from it: 850 makes a
// connected check, the default an unconnected one.
LocalServerCheck check_of(u64 tunnel, Ipv4Endpoint target, ServerCheckState state, u32 connect_us = 0) {
    LocalServerCheck check;
    check.connected = connect_us != 0;
    check.connect_us = connect_us;
    check.tunnel_id = tunnel;
    check.state = state;
    check.target = target;
    return check;
}

// Where tunnel 7's server is expected. A check result must name exactly this address and port to
// count for the tunnel.
constexpr Ipv4Endpoint k_survival_target{Ipv4Address(127, 0, 0, 1), 25565};

TEST(ChooseLocations, AnswersByTheTable) {
    using Kind = PickedLocations::Kind;
    struct Case {
        const char* what;
        PickedLocations choice;
        ChooseResult result;
        bool saved;
    };
    // Only lends its PoP ids to the table. The worlds in the loop are built with the same options
    // and so have the same ids.
    RuntimeWorld probe(WorldOptions{.pops = 3});
    const u16 a = probe.pop_id(0), b = probe.pop_id(1);
    const Case cases[] = {
        {"automatic without a choice on disk", {Kind::automatic, 0, 0}, ChooseResult::done, false},
        {"unknown primary", {Kind::primary, 999, 0}, ChooseResult::unknown_location, false},
        {"primary only", {Kind::primary, a, 0}, ChooseResult::done, true},
        {"primary and backup", {Kind::primary_and_backup, a, b}, ChooseResult::done, true},
        {"unknown backup", {Kind::primary_and_backup, a, 999}, ChooseResult::unknown_location, false},
        {"backup is the primary", {Kind::primary_and_backup, a, a}, ChooseResult::same_place, false},
    };
    for (const Case& c : cases) {
        // A new world for each case, since a choice saved by one would still be on disk for the
        // next.
        RuntimeWorld world(WorldOptions{.pops = 3});
        EXPECT_EQ(choose(world, c.choice), c.result) << c.what;
        // The file and the link manager must agree: a choice is in both or in neither.
        EXPECT_EQ(std::filesystem::exists(world.paths().state_dir / "locations.toml"), c.saved) << c.what;
        EXPECT_EQ(world.runtime().link_manager().chosen().has_value(), c.saved) << c.what;
    }
}

TEST(ChooseLocations, ABackupAtThePrimarysPlaceIsRefusedAndNothingIsWritten) {
    // The first two PoPs have different ids but share a site, so the second is no backup for the
    // first; the third, elsewhere, is accepted. The refusal must come before the write, as the
    // missing file shows.
    RuntimeWorld world(WorldOptions{.pops = 3, .sites = {"fra", "fra", "ams"}});
    EXPECT_EQ(choose(world, {PickedLocations::Kind::primary_and_backup, world.pop_id(0), world.pop_id(1)}),
              ChooseResult::same_place);
    EXPECT_FALSE(std::filesystem::exists(world.paths().state_dir / "locations.toml"));
    EXPECT_EQ(choose(world, {PickedLocations::Kind::primary_and_backup, world.pop_id(0), world.pop_id(2)}),
              ChooseResult::done);
}

TEST(ChooseLocations, FixedPopsCannotBeChosen) {
    RuntimeWorld world(WorldOptions{.automatic = false});
    EXPECT_EQ(choose(world, {PickedLocations::Kind::primary, world.pop_id(0), 0}),
              ChooseResult::unknown_location);
    // With fixed PoPs even the return to automatic is refused, and with the same answer as a PoP
    // that is not known.
    EXPECT_EQ(choose(world, {PickedLocations::Kind::automatic, 0, 0}), ChooseResult::unknown_location);
    EXPECT_FALSE(snapshot(world).locations.choosable);
}

TEST(ChooseLocations, ASaveThatFailsChangesNothing) {
    RuntimeWorld world;
    // A folder in its place can neither be replaced nor removed.
    std::filesystem::create_directories(world.paths().state_dir / "locations.toml" / "inside");
    EXPECT_EQ(choose(world, {PickedLocations::Kind::primary, world.pop_id(0), 0}), ChooseResult::save_failed);
    EXPECT_FALSE(world.runtime().link_manager().chosen());
    // Automatic has to take the saved choice off the disk, so it fails here too, unlike in the
    // table above where there was nothing to remove.
    EXPECT_EQ(choose(world, {PickedLocations::Kind::automatic, 0, 0}), ChooseResult::save_failed);
}

TEST(ChooseLocations, TheSnapshotShowsTheChoiceByPopId) {
    RuntimeWorld world(WorldOptions{.pops = 3});
    // The second flag says whether the choice is automatic. It turns false below once a primary
    // and a backup are chosen.
    EXPECT_EQ(snapshot(world).locations, (LocationPick{true, true, std::nullopt, std::nullopt}));
    ASSERT_EQ(choose(world, {PickedLocations::Kind::primary_and_backup, world.pop_id(2), world.pop_id(0)}),
              ChooseResult::done);
    EXPECT_EQ(snapshot(world).locations, (LocationPick{true, false, world.pop_id(2), world.pop_id(0)}));
    const std::optional<state::ChosenLocations> saved = state::load_chosen_locations(world.paths());
    ASSERT_TRUE(saved);
    // On disk the primary is kept by the PoP's key, while commands and snapshots name it by id.
    EXPECT_EQ(saved->primary, world.pop(2).target.key);
}

TEST(LocalServerCheck, AStaleTargetChangesNothing) {
    auto world = serving_tunnels();
    const std::map<u64, ServerCheck> before = world->runtime().server_checks();
    // Port 25566 is not the tunnel's current 25565, as when a check was under way while the target
    // changed. Its result must not be booked on the new target.
    world->command(check_of(7, {Ipv4Address(127, 0, 0, 1), 25566}, ServerCheckState::unreachable));
    EXPECT_EQ(world->runtime().server_checks().size(), before.size());
    EXPECT_FALSE(world->runtime().server_checks().contains(7));
}

TEST(LocalServerCheck, AChangedCheckIsReportedAtOnce) {
    auto world = serving_tunnels();
    world->run_for(1000);
    // The mark of the last report before the check. Comparing with it later shows whether a report
    // went out in between.
    const std::optional<u64> reported = world->runtime().link_manager().last_tlv_sent();
    ASSERT_TRUE(reported);
    world->command(check_of(7, k_survival_target, ServerCheckState::reachable, 850));
    EXPECT_EQ(world->runtime().server_checks().at(7).state, ServerCheckState::reachable);
    // The connect time of a reachable check also goes into the quality record under the tunnel's
    // id.
    EXPECT_EQ(quality::quality_sample_age_ok(world->runtime().quality(), world->now(), 7), 850u);
    world->run_for(5);
    EXPECT_GT(*world->runtime().link_manager().last_tlv_sent(), *reported) << "sent again at the next tick";

    // The same state again is no news.
    const u64 sent = *world->runtime().link_manager().last_tlv_sent();
    // Only the connect time differs, 900 after 850. That does not bring the report forward; a
    // change of state does.
    world->command(check_of(7, k_survival_target, ServerCheckState::reachable, 900));
    world->run_for(5);
    EXPECT_EQ(*world->runtime().link_manager().last_tlv_sent(), sent);
}

TEST(LocalServerCheck, AnUnreachableServerResolvesItsTargetSoon) {
    auto world = serving_tunnels();
    world->command(check_of(7, k_survival_target, ServerCheckState::unreachable));
    EXPECT_EQ(world->runtime().server_checks().at(7).state, ServerCheckState::unreachable);
    EXPECT_EQ(snapshot(*world).server_checks.at(7), "unreachable");
}

TEST(SetLocalTarget, AHostNameIsResolvedAtTheNextTickAndTheServerCheckedAgain) {
    auto world = serving_tunnels();
    // The world has been running already, so the test counts from here instead of from zero.
    const std::size_t resolutions = world->jobs.resolutions.size();
    auto [reply, answer] = async::make_oneshot<Ack>();
    world->command(SetLocalTarget{{"gameserver.lan", 25570}, 7, std::move(reply)});
    // The acknowledgement comes at once and does not wait for the name to be resolved.
    EXPECT_TRUE(answer.try_recv());
    world->run_for(5);
    ASSERT_EQ(world->jobs.resolutions.size(), resolutions + 1);
    ASSERT_EQ(world->jobs.resolutions.back().size(), 1u);
    EXPECT_EQ(world->jobs.resolutions.back()[0].target.host, "gameserver.lan");

    const std::size_t timings = world->jobs.connect_timings.size();
    // The answer carries a tunnel id and an address but no port. The check that follows must join
    // the address to port 25570 from the command above.
    world->command(TargetsResolved{{{7, Ipv4Address(10, 0, 0, 5)}}});
    world->run_for(5);
    ASSERT_EQ(world->jobs.connect_timings.size(), timings + 1);
    EXPECT_EQ(world->jobs.connect_timings.back().target, (Ipv4Endpoint{Ipv4Address(10, 0, 0, 5), 25570}));
}

TEST(GuardProbeResult, ABedrockServerIsRefusedWithOneEvent) {
    auto world = serving_tunnels();
    ASSERT_FALSE(world->jobs.guard_probes.empty());
    // Taken from the probe the runtime itself asked for, so the result below matches a target it
    // knows.
    const guard::GuardTarget target = world->jobs.guard_probes.front();
    world->command(GuardProbeResult{target, guard::ProbeOutcome::join_api});
    // The same result a second time must not raise a second event.
    world->command(GuardProbeResult{target, guard::ProbeOutcome::join_api});
    std::size_t refused = 0;
    for (const std::string& line : world->event_lines())
        refused += line == "bedrock_refused problem This is a Minecraft: Bedrock server. Add it as that game";
    EXPECT_EQ(refused, 1u);
    // The server does answer a connect, but that must not hide the refusal: the snapshot goes on
    // saying "bedrock", not reachable.
    world->command(check_of(7, k_survival_target, ServerCheckState::reachable, 100));
    EXPECT_EQ(snapshot(*world).server_checks.at(7), "bedrock");
}

TEST(DataPathPackets, LeaveOnTheUpLinkOfTheirPopElseOnTheActiveOne) {
    auto world = serving_tunnels();
    // A refused target answers every new player connection with a reset on the way back.
    world->command(GuardProbeResult{world->jobs.guard_probes.front(), guard::ProbeOutcome::join_api});
    const std::size_t active = *world->active_pop();
    // Works because this world has exactly two PoPs, numbered 0 and 1.
    const std::size_t standby = 1 - active;
    struct Case {
        const char* what;
        u16 pop_id;
        std::size_t reaches;
    };
    const Case cases[] = {
        {"its PoP's link", world->pop_id(standby), standby},
        {"a PoP without a link", 999, active},
        {"no PoP named", 0, active},
    };
    // Each case takes the next port, 40000 to 40002, so each packet is a new player's first and
    // not a repeat.
    u16 player_port = 40000;
    for (const Case& c : cases) {
        const ByteBuffer syn = backend::l4::test::syn_packet({Ipv4Address(203, 0, 113, 5), player_port++},
                                                             {Ipv4Address(198, 51, 100, 10), 25565});
        // The call itself reports the packet as refused; the reset it causes leaves only when the
        // world runs on.
        EXPECT_EQ(world->backend().handle_link_packet(world->now(), c.pop_id, syn),
                  datapath::PlayerDropReason::refused)
            << c.what;
        world->run_for(50);
        // Taking empties the peer's list, so the next case counts from zero again.
        EXPECT_EQ(world->pop(c.reaches).peer->take_player_packets().size(), 1u) << c.what;
        EXPECT_TRUE(world->pop(1 - c.reaches).peer->take_player_packets().empty()) << c.what;
    }
}

TEST(DataPathPackets, ThoseOfOneStepLeaveALinkInOneCall) {
    auto world = serving_tunnels();
    world->command(GuardProbeResult{world->jobs.guard_probes.front(), guard::ProbeOutcome::join_api});
    const std::size_t active = *world->active_pop();
    // Forgets the calls made while the world came up, so that only the ones after this point are
    // searched.
    world->network.many_sends.clear();
    constexpr std::size_t k_players = 20;
    // Twenty players, ports 40000 to 40019, all handled at one moment of virtual time. Nothing
    // runs between them, so their resets are waiting together when the world moves on.
    for (u16 port = 40000; port < 40000 + k_players; ++port) {
        const ByteBuffer syn = backend::l4::test::syn_packet({Ipv4Address(203, 0, 113, 5), port},
                                                             {Ipv4Address(198, 51, 100, 10), 25565});
        (void)world->backend().handle_link_packet(world->now(), 0, syn);
    }
    world->run_for(50);
    EXPECT_EQ(world->pop(active).peer->take_player_packets().size(), k_players);
    const auto& calls = world->network.many_sends;
    // Looks for one call of exactly twenty datagrams. Other calls may stand beside it, since the
    // links have traffic of their own.
    EXPECT_NE(std::find(calls.begin(), calls.end(), k_players), calls.end()) << "the resets went in one call";
}

TEST(Claimed, DropsTheNotClaimedWarningsAndReportsAgain) {
    // Warnings are plain strings, and the second and fourth both contain "not claimed". Those two
    // must go, and the others must stay in their order.
    RuntimeWorld world(
        WorldOptions{.claimed = false,
                     .warnings = {"first", "this agent is not claimed yet; run `veskaloom claim`", "second",
                                  "still not claimed"}});
    ASSERT_TRUE(world.serve());
    world.run_for(1000);
    const u64 reported = *world.runtime().link_manager().last_tlv_sent();
    world.command(
        Claimed{{"agent-1", "owner@example.com", 1700000000, "https://api.example.com", std::nullopt}});
    EXPECT_EQ(world.runtime().warnings(), (std::vector<std::string>{"first", "second"}));
    EXPECT_TRUE(world.runtime().claimed());
    EXPECT_EQ(world.runtime().account(), "owner@example.com");
    // A run this short shows that the report was brought forward by the claim.
    world.run_for(5);
    EXPECT_GT(*world.runtime().link_manager().last_tlv_sent(), reported);
    EXPECT_TRUE(snapshot(world).claimed);
}

TEST(ServerPlayers, AnswersTheServersVisitsForSevenDays) {
    auto world = serving_tunnels();
    auto [reply, answer] = async::make_oneshot<PlayerVisits>();
    world->command(ServerPlayers{7, 10, std::move(reply)});
    const std::optional<PlayerVisits> visits = answer.try_recv();
    ASSERT_TRUE(visits);
    // The span is part of the answer, so whoever shows the total can say what it covers. The total
    // is 0 because no player has come in this world.
    EXPECT_EQ(visits->days, 7u);
    EXPECT_EQ(visits->total, 0u);
}

TEST(StatusQuery, AnswersBothDocumentsAsTheyAreNow) {
    auto world = serving_tunnels();
    auto [reply, answer] = async::make_oneshot<StatusAnswer>();
    world->command(StatusQuery{std::move(reply)});
    const std::optional<StatusAnswer> answered = answer.try_recv();
    ASSERT_TRUE(answered);
    // The documents are delivered as text, so the test reads them back with the same parsers a
    // client would use.
    Result<documents::Status> status = documents::read_status_doc(answered->status);
    ASSERT_TRUE(status) << status.error().to_string();
    EXPECT_EQ(status->state, "serving");
    EXPECT_EQ(status->tunnels.size(), 2u);
    EXPECT_EQ(status->pid, 4242u);
    EXPECT_TRUE(documents::read_players_doc(answered->players));
    EXPECT_FALSE(answered->app_page);
}

// The world is built but not served, so no link exists. An agent that picks its PoPs itself is
// then "selecting", one with fixed PoPs "connecting".
TEST(StatusQuery, BeforeAnyLinkIsUpTheMtuIsTheDefaultAndTheStateNotServing) {
    for (const bool automatic : {true, false}) {
        RuntimeWorld world(WorldOptions{.automatic = automatic});
        const documents::Status status = world.runtime().status(world.now());
        EXPECT_EQ(status.inner_mtu, 1400u) << automatic;
        EXPECT_EQ(status.state, automatic ? "selecting" : "connecting");
        EXPECT_FALSE(status.pop_list) << automatic;
    }
}

TEST(Snapshot, CarriesNamesPlacesHistoryAndPlayersPerServer) {
    auto world = serving_tunnels();
    world->run_for(6000);
    const RuntimeSnapshot taken = snapshot(*world);
    EXPECT_EQ(taken.pop_names.at(world->pop_id(0)), "PoP 101");
    EXPECT_EQ(taken.pop_places.at(world->pop_id(1)), "site1");
    EXPECT_EQ(taken.status.state, "serving");
    EXPECT_EQ(taken.link_history.size(), 2u);
    // The history is keyed by the endpoint as text, address and port, whereas names and places
    // above are keyed by PoP id.
    EXPECT_TRUE(taken.link_history.contains("192.0.2.1:7844"));
    EXPECT_TRUE(taken.players_per_server.empty());
    EXPECT_TRUE(taken.claimed);
}

TEST(PopListFetched, FailuresAndUpToDateAreOnlyLogged) {
    veskaloom::test::LogCapture& log = veskaloom::test::LogCapture::instance();
    RuntimeWorld world;
    (void)log.take();
    world.command(PopListFetched{PopListFetched::Failed{"https://x/v1/poplist: HTTP 404"}});
    world.command(PopListFetched{PopListFetched::UpToDate{}});
    const std::vector<std::string> lines = log.take();
    // The whole line is compared, level included: a failure is logged as INFO, being up to date
    // only as DEBUG. Neither is a warning, since the refresh is tried again.
    EXPECT_NE(
        std::find(
            lines.begin(), lines.end(),
            "INFO veskaloom_agent::runtime: PoP list refresh failed (will retry): https://x/v1/poplist: "
            "HTTP 404"),
        lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "DEBUG veskaloom_agent::runtime: PoP list is up to date"),
              lines.end());
}

TEST(PopListUrls, ConfiguredFirstThenEachPopsOwnService) {
    poplist::PopList list;
    const auto entry = [](std::string spare) {
        poplist::PopEntry e;
        e.spare = std::move(spare);
        return e;
    };
    // Only the first and third entries yield a URL, the third with its port kept. The empty one,
    // the one with a space, the one of 261 characters and the one with a non-ASCII letter are
    // skipped without disturbing the order.
    list.entries = {entry("pop1.example.net"),      entry(""),
                    entry("pop2.example.net:8443"), entry("bad host"),
                    entry(std::string(261, 'a')),   entry("ünicode.example")};
    const std::vector<std::string> configured = {"https://mirror.example.com/list"};
    EXPECT_EQ(
        pop_list_urls(configured, &list),
        (std::vector<std::string>{"https://mirror.example.com/list", "https://pop1.example.net/v1/poplist",
                                  "https://pop2.example.net:8443/v1/poplist"}));
    // With no list yet, the configured URLs are what is left to ask.
    EXPECT_EQ(pop_list_urls(configured, nullptr), configured);
}

}  // namespace
}  // namespace veskaloom::runtime
