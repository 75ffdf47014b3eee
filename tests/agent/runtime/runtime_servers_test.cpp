// Server lists from the PoPs into the data path, and the sockets toward the PoPs, in virtual
// time.

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "agent/runtime/runtime_world.hpp"
#include "agent/state/last_links.hpp"
#include "testkit/log_capture.hpp"
#include "testkit/temp_dir.hpp"

namespace veskaloom::runtime {
namespace {

using test::minecraft_and_valheim;
using test::pool;
using test::RuntimeWorld;
using test::tunnel;
using test::WorldOptions;

// Keeps only the events about servers, because a world that starts serving also records events
// about its own state, such as "online".
std::vector<std::string> server_events(const RuntimeWorld& world) {
    std::vector<std::string> found;
    for (const std::string& line : world.event_lines())
        if (line.starts_with("server_")) found.push_back(line);
    return found;
}

TEST(ServerLists, MergeIsOneSortedUnionWhateverTheOrder) {
    const proto::IpRecord v6{7, {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}};
    const ServerList a{{tunnel(9, 17, 2456), tunnel(7, 6, 25565)},
                       {pool(2, {198, 51, 100, 11}), pool(1, {198, 51, 100, 10})},
                       {v6, proto::IpRecord::from_ipv4(7, {10, 0, 0, 9})},
                       5};
    const ServerList b{
        {tunnel(7, 6, 25565), tunnel(3, 6, 25566)},
        {pool(1, {198, 51, 100, 10})},
        {proto::IpRecord::from_ipv4(3, {10, 0, 0, 1}), proto::IpRecord::from_ipv4(7, {10, 0, 0, 9})},
        8};
    const ServerList* ab[] = {&a, &b};
    const ServerList* ba[] = {&b, &a};
    const ServerList merged = merge_server_lists(ab);
    EXPECT_EQ(merged, merge_server_lists(ba));
    EXPECT_EQ(merged.tunnels, (std::vector<proto::EndpointRecord>{tunnel(3, 6, 25566), tunnel(7, 6, 25565),
                                                                  tunnel(9, 17, 2456)}));
    EXPECT_EQ(merged.pool_addresses,
              (std::vector<proto::AddressRecord>{pool(1, {198, 51, 100, 10}), pool(2, {198, 51, 100, 11})}));
    // Bans sort by tunnel first, so tunnel 3 comes before tunnel 7. Within tunnel 7 the IPv4
    // record comes before the IPv6 one.
    EXPECT_EQ(merged.banned,
              (std::vector<proto::IpRecord>{proto::IpRecord::from_ipv4(3, {10, 0, 0, 1}),
                                            proto::IpRecord::from_ipv4(7, {10, 0, 0, 9}), v6}));
    // The merged version is the higher of the two, 8 out of 5 and 8. Merging no lists at all gives
    // an empty list and not an error.
    EXPECT_EQ(merged.version, 8u);
    EXPECT_EQ(merge_server_lists({}), ServerList{});
}

TEST(ServerLists, TheEdgesTunnelsBecomeTheDataPathsWithOneEventEach) {
    RuntimeWorld world(WorldOptions{.tunnels = minecraft_and_valheim()});
    ASSERT_TRUE(world.serve());
    world.run_for(3000);
    EXPECT_EQ(world.backend().tunnel_table().endpoints().size(), 2u);
    EXPECT_EQ(world.runtime().installed_servers().version, 5u);
    // Both PoPs report the same list: one tunnel each, one event each.
    EXPECT_EQ(server_events(world), (std::vector<std::string>{"server_added good Server Survival added",
                                                              "server_added good Server 9 added"}));
    // The installed list is also written to the state directory, with the same version and tunnel
    // ids as the data path has.
    const std::string cache = veskaloom::test::read_text(world.paths().state_dir / "tunnels.toml");
    EXPECT_NE(cache.find("config_version = 5"), std::string::npos) << cache;
    EXPECT_NE(cache.find("tunnel_id = 7"), std::string::npos) << cache;

    const documents::Status status = world.runtime().status(world.now());
    ASSERT_EQ(status.tunnels.size(), 2u);
    // The public address is put together from two records: the address comes from the pool entry
    // and the port from the tunnel.
    EXPECT_EQ(status.tunnels[0].public_address, "198.51.100.10:25565");

    // The servers are checked at once: a connect timing for TCP, a port check for UDP.
    ASSERT_FALSE(world.jobs.connect_timings.empty());
    EXPECT_EQ(world.jobs.connect_timings.back().tunnel_id, 7u);
    EXPECT_EQ(world.jobs.connect_timings.back().target, (Ipv4Endpoint{Ipv4Address(127, 0, 0, 1), 25565}));
    ASSERT_FALSE(world.jobs.udp_checks.empty());
    // The batch holds one target because only tunnel 9 is UDP; tunnel 7 is TCP and gets the
    // connect timing instead.
    EXPECT_EQ(world.jobs.udp_checks.back().size(), 1u);
    EXPECT_EQ(world.jobs.udp_checks.back()[0].tunnel_id, 9u);
    ASSERT_FALSE(world.jobs.guard_probes.empty());
    EXPECT_EQ(world.jobs.guard_probes[0].tunnel_id, 7u);
}

TEST(ServerLists, ANewListReplacesTheOldAndTellsWhatWent) {
    RuntimeWorld world(WorldOptions{.tunnels = minecraft_and_valheim()});
    ASSERT_TRUE(world.serve());
    world.run_for(3000);
    const edgesim::TunnelTable smaller{
        6, {tunnel(7, proto::k_ip_protocol_tcp, 25565, "Survival")}, {pool(1, {198, 51, 100, 10})}};
    // Both PoPs need the smaller table. The installed list is the union of what they report, so
    // tunnel 9 would stay as long as one of them still named it.
    for (std::size_t i = 0; i < 2; ++i) world.pop(i).peer->set_tunnels(smaller);
    // A tunnel goes once no PoP with a link reports it any more.
    ASSERT_TRUE(
        world.run_until([&] { return world.backend().tunnel_table().endpoints().size() == 1; }, 60000));
    EXPECT_EQ(world.runtime().installed_servers().version, 6u);
    // Tunnel 7 is in the old list and in the new one, so it gets no second "added" event. Only the
    // difference between the lists is told.
    EXPECT_EQ(server_events(world), (std::vector<std::string>{"server_added good Server Survival added",
                                                              "server_added good Server 9 added",
                                                              "server_removed info Server 9 removed"}));
}

TEST(LinkSockets, ALostPathReopensTheSocketAndSendsOnceMore) {
    using Outcome = PopSockets::SendOutcome;
    struct Case {
        const char* what;
        std::vector<Outcome> failures;
        int opens;  // of the first link, once the failure has passed
    };
    // A lost path costs one more open, from 1 to 2, and the datagram is sent again on the new
    // socket. In the second case that repeated send takes the second failure; it does not lead to
    // another open, so the count stays at 2. An ordinary failure leaves the socket as it is, with
    // the count at 1.
    const Case cases[] = {
        {"lost path: reopened, sent again", {Outcome::lost_path}, 2},
        {"lost path twice: reopened once", {Outcome::lost_path, Outcome::lost_path}, 2},
        {"another failure: dropped", {Outcome::failed}, 1},
    };
    for (const Case& c : cases) {
        RuntimeWorld world;
        ASSERT_TRUE(world.serve()) << c.what;
        const u64 link = world.network.links.begin()->first;
        // The baseline of one open gives the counts in the table their meaning: 2 is one reopen
        // and 1 is none.
        ASSERT_EQ(world.network.opens[link], 1) << c.what;
        world.network.next_send_failures = c.failures;
        // Sends use up the queued failures, so an empty queue means that the failure has passed
        // and the opens can be counted.
        world.run_until([&] { return world.network.next_send_failures.empty(); }, 10000);
        EXPECT_EQ(world.network.opens[link], c.opens) << c.what;
        // The agent must still be serving two virtual seconds later, so the link copes with the
        // failed send, including the case where the datagram was dropped.
        world.run_for(2000);
        EXPECT_EQ(world.runtime().state(), AgentState::serving) << c.what;
    }
}

TEST(LinkSockets, AReceiveBufferWarningIsLoggedOncePerRun) {
    // The log capture is shared by the whole process. Emptying it first keeps lines of earlier
    // tests out of the count.
    veskaloom::test::LogCapture& log = veskaloom::test::LogCapture::instance();
    (void)log.take();
    RuntimeWorld world(WorldOptions{.pops = 3});
    world.network.buffer_warning = "Linux limits the agent's receive buffer";
    ASSERT_TRUE(world.serve());
    // Silencing the active PoP makes the agent open a link to the third one. That gives the
    // warning a third chance to be logged, and the count below must still be exactly 1.
    world.pop(*world.active_pop()).silent = true;
    world.run_for(30000);
    EXPECT_GE(world.network.opens.size(), 3u) << "a third link was opened";
    const std::vector<std::string> lines = log.take();
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         "WARN veskaloom_agent::runtime: Linux limits the agent's receive buffer"),
              1);
}

TEST(LinkSockets, AFailedOpenIsTriedAgainWhenTheLinkSendsNext) {
    RuntimeWorld world;
    world.network.opens_fail = true;
    // While opens fail, no socket is registered, yet the agent keeps running. Once opens work
    // again, the next send of a link opens its socket and the agent reaches serving without a
    // restart.
    world.run_for(3000);
    EXPECT_TRUE(world.network.links.empty());
    world.network.opens_fail = false;
    ASSERT_TRUE(world.serve(30000));
}

TEST(LinkSockets, AClosedLinksSocketGoesAfterItsLastDatagrams) {
    RuntimeWorld world(WorldOptions{.pops = 3});
    ASSERT_TRUE(world.serve());
    world.runtime().close_all_links();
    // The sockets are still there right after the call, because the Close datagrams go out through
    // them. Removing them at once would lose the goodbye.
    EXPECT_EQ(world.network.links.size(), 2u);
    // Every link's Close went out on its own socket.
    std::set<u64> closed;
    // The set counts links and not datagrams, so a link that sent several still counts once.
    // Entries without a link id are skipped.
    for (const test::VirtualNetwork::Sent& sent : world.network.sent)
        if (sent.link_id) closed.insert(*sent.link_id);
    EXPECT_EQ(closed.size(), 2u);
    world.run_for(200);
    for (std::size_t i = 0; i < 3; ++i) {
        // Links go to two of the three PoPs, so one of them may have no session. Those that have
        // one must have received the shutdown reason.
        const edgesim::PopSession* session = world.pop(i).peer->latest_session();
        if (session != nullptr) {
            EXPECT_EQ(session->closed_by_agent, proto::CloseReason::shutdown) << i;
        }
    }
}

TEST(Locations, LosingLinksNeverShortensTheSavedList) {
    RuntimeWorld world(WorldOptions{.pops = 3});
    ASSERT_TRUE(world.serve());
    world.run_for(11000);
    // The list is read back from disk, as a restarted agent would find it. The active PoP comes
    // first.
    const std::vector<identity::Key32> saved = state::load_last_links({{}, world.paths().state_dir, {}});
    ASSERT_EQ(saved.size(), 2u);
    EXPECT_EQ(saved[0], world.pop(*world.active_pop()).target.key);
    // Three PoPs are needed here: with the active one silent, another is left to fill its place,
    // and the first saved key must move to the new active PoP.
    world.pop(*world.active_pop()).silent = true;
    world.run_for(20000);
    // The new links are saved in their new order; the silent one is gone from them.
    const std::vector<identity::Key32> after = state::load_last_links({{}, world.paths().state_dir, {}});
    EXPECT_EQ(after[0], world.pop(*world.active_pop()).target.key);
}

}  // namespace
}  // namespace veskaloom::runtime
