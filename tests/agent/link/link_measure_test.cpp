// What a link measures and fetches while up: keepalive round trip and loss, the path MTU and
// the PoP's session info.

#include <gtest/gtest.h>

#include "link_test_support.hpp"
#include "testkit/log_capture.hpp"

namespace veskaloom::link::test {
namespace {

using proto::message_type::keepalive_echo;
using proto::message_type::mtu_probe;
using proto::message_type::session_info_page;

// Holds back the PoP's keepalive echoes so that the test decides when they arrive.
struct HeldEchoes {
    // Copies in the order of arrival, so index 0 answers the first keepalive sent after the filter
    // was set.
    std::vector<ByteBuffer> held;
    // Returning true drops the datagram. The filter points back at this object, which therefore
    // has to stay in place for as long as the harness uses the filter.
    std::function<bool(ByteView)> filter() {
        return [this](ByteView datagram) {
            if (message_type_of(datagram) != keepalive_echo) return false;
            held.emplace_back(datagram.begin(), datagram.end());
            return true;
        };
    }
};

TEST(LinkKeepalive, RoundTripSamplesSmoothInSixtyFourBits) {
    Harness h;
    h.bring_up();
    // Bringing the link up may already have measured a round trip. With both values cleared, the
    // next sample counts as the first one.
    h.link.srtt.reset();
    h.link.rttvar.reset();
    HeldEchoes echoes;
    h.drop_to_agent = echoes.filter();

    link_send_keepalive(h.link, h.now);
    h.settle();
    // The echo is held while the clock moves on, so the sample is exactly 40 ms. A first sample is
    // taken over as it is, 40000 microseconds, with half of it as the variation.
    h.now += 40;
    ASSERT_EQ(echoes.held.size(), 1u);
    h.receive(echoes.held[0]);
    EXPECT_EQ(h.link.srtt, 40000u);
    EXPECT_EQ(h.link.rttvar, 20000u);

    link_send_keepalive(h.link, h.now);
    h.settle();
    h.now += 60;
    h.receive(echoes.held[1]);
    // The deviation is taken from the smoothed value before it is updated: 60000 less 40000 is
    // 20000. Updating srtt first would give another result here.
    EXPECT_EQ(h.link.rttvar, 20000u);  // (3 * 20000 + 20000) / 4
    EXPECT_EQ(h.link.srtt, 42500u);    // (60000 + 7 * 40000) / 8
    // The keepalives carry what was measured.
    link_send_keepalive(h.link, h.now);
    h.settle();
    EXPECT_EQ(h.session().last_keepalive->srtt_us, 42500u);
    EXPECT_EQ(h.session().last_keepalive->rttvar_us, 20000u);

    // An echo of a time after now gives no sample.
    proto::KeepaliveEcho future;
    // The harness counts in milliseconds and the echo in microseconds, so this lies 5 ms ahead of
    // now. Subtracting it as unsigned numbers would wrap into a huge round trip.
    future.send_time_us = h.now * 1000 + 5000;
    h.pop.send_control(h.session().id, future);
    // The filter has to go before the datagrams are delivered, or this echo would be held like the
    // others.
    h.drop_to_agent = nullptr;
    h.settle();
    EXPECT_EQ(h.link.srtt, 42500u);

    // Values near the top of 32 bits neither overflow nor wrap.
    h.link.srtt = 4'000'000'000;
    h.link.rttvar = 4'000'000'000;
    // Ten million milliseconds are 10^10 microseconds, more than 32 bits hold. Measured from a
    // send time of 0, the sample is capped at 4294967295, and the sums need 64 bits before they
    // are divided.
    h.now = 10'000'000;
    proto::KeepaliveEcho ancient;
    ancient.send_time_us = 0;
    h.pop.send_control(h.session().id, ancient);
    h.settle();
    EXPECT_EQ(h.link.rttvar, 3'073'741'823u);  // (3 * 4e9 + 294967295) / 4
    EXPECT_EQ(h.link.srtt, 4'036'870'911u);    // (4294967295 + 7 * 4e9) / 8
}

TEST(LinkKeepalive, LossIsFiguredOverWindowsOf32) {
    Harness h;
    h.bring_up();
    int echoes = 0;
    // The PoP's echoes 3 to 6 are lost.
    h.drop_to_agent = [&](ByteView datagram) {
        if (message_type_of(datagram) != keepalive_echo) return false;
        // The counter starts after the link is up, so the echo of bringing it up is not among the
        // 32.
        ++echoes;
        return echoes >= 3 && echoes <= 6;
    };
    for (int step = 0; step < 1000 && h.link.keepalives_answered + h.link.keepalives_lost < 32; ++step) {
        // The share stays 0 until the window is complete, even after the four losses have been
        // counted.
        EXPECT_EQ(h.link.loss_permille, 0);
        h.run_until(h.now + 100);
    }
    EXPECT_EQ(h.link.keepalives_answered, 28u);
    EXPECT_EQ(h.link.keepalives_lost, 4u);
    // 4 lost of 32 are 125 in a thousand. The window's own counts then start again from 0, while
    // the totals go on.
    EXPECT_EQ(h.link.loss_permille, 125);
    EXPECT_EQ(h.link.window_received, 0u);
    EXPECT_EQ(h.link.window_lost, 0u);
    // Four echoes lost in a row do not take the link down.
    EXPECT_EQ(h.link.state, LinkState::up);
}

TEST(LinkKeepalive, AKeepaliveIsLost2000MsAfterItWasSentNot1999) {
    Harness h;
    h.bring_up();
    h.drop_to_agent = [](ByteView datagram) { return message_type_of(datagram) == keepalive_echo; };
    // The send time is given directly and not taken from the harness clock, so the two timer calls
    // land 1999 and 2000 ms after it.
    link_send_keepalive(h.link, 100);
    h.settle();
    link_on_timer(h.link, 2099, h.context);
    h.settle();
    ASSERT_FALSE(h.link.sent_times.empty());
    EXPECT_EQ(h.link.sent_times.front(), 100u);
    EXPECT_EQ(h.link.keepalives_lost, 0u);
    link_on_timer(h.link, 2100, h.context);
    h.settle();
    // The lost keepalive leaves the front of the list, and the one behind it was sent later.
    EXPECT_NE(h.link.sent_times.front(), 100u);
    EXPECT_EQ(h.link.keepalives_lost, 1u);
}

TEST(LinkKeepalive, At256UnansweredTheOldestCountsAsLost) {
    Harness h;
    h.bring_up();
    h.drop_to_agent = [](ByteView datagram) { return message_type_of(datagram) == keepalive_echo; };
    // All 300 carry the same send time and no timer runs, so age plays no part. Each send beyond
    // 256 pushes out the oldest, which makes 300 - 256 = 44 losses. The counter shows 301 because
    // bringing the link up sent one as well.
    for (u64 i = 0; i < 300; ++i) link_send_keepalive(h.link, 1);
    EXPECT_EQ(h.link.sent_times.size(), 256u);
    EXPECT_EQ(h.link.keepalives_lost, 44u);
    EXPECT_EQ(h.link.counters.keepalives_sent, 301u);
}

TEST(LinkKeepalive, EchoesReportDrainingAndTheAgentsPublicAddress) {
    Harness h;
    h.bring_up();
    auto& logs = veskaloom::test::LogCapture::instance();
    logs.take();
    h.pop.config().draining = true;
    link_send_keepalive(h.link, h.now);
    h.settle();
    EXPECT_TRUE(h.link.draining);
    EXPECT_EQ(h.events.back(), LinkEvent{LinkEvent::Draining{true}});
    // Draining is raised as an event and leaves no log line, unlike the change of address below.
    EXPECT_TRUE(logs.take().empty());

    // The agent's address changes on the way to the PoP.
    const edgesim::PeerAddress moved{{198, 51, 100, 8}, 40001};
    h.pop.config().draining = false;
    link_send_keepalive(h.link, h.now);
    // The keepalive is taken out of the queue and handed to the PoP with another sender address.
    // Leaving it in the queue would let settle deliver it a second time from the usual address.
    for (const ByteBuffer& datagram : std::exchange(h.link.outgoing, {}))
        h.pop.receive(h.now, moved, datagram);
    h.settle();
    EXPECT_EQ(h.events.back(), LinkEvent{LinkEvent::Draining{false}});
    EXPECT_EQ(h.link.reflexive, moved);
    EXPECT_EQ(logs.take(), std::vector<std::string>{
                               "INFO veskaloom_agent::link: public address changed to 198.51.100.8:40001"});
    // One event for each change of the draining state, not one for each echo.
    EXPECT_EQ(h.events_of<LinkEvent::Draining>().size(), 2u);
}

struct MtuCase {
    const char* name;
    // The largest datagram that gets through to the PoP. It is compared with whole datagrams,
    // while the two inner values below count what is left for a packet inside one.
    u16 path_mtu;
    std::vector<u16> probes_through;  // empty: every probe that fits the path
    // In use from the moment the link is up, and kept when no probe is answered.
    u16 default_mtu;
    u16 inner_mtu;
    // Expected just when the inner MTU ends up different from the default.
    bool event;
    bool warning;
};

class LinkMtu : public ::testing::TestWithParam<MtuCase> {};

TEST_P(LinkMtu, TheRoundEndsAfter1500MsWithTheLargestAnsweredProbe) {
    const MtuCase& c = GetParam();
    edgesim::PopConfig config = Harness::default_config();
    config.path_mtu = c.path_mtu;
    config.default_mtu = c.default_mtu;
    Harness h(true, std::move(config));
    if (!c.probes_through.empty()) {
        // Lets the listed probe sizes through and drops the others. Everything that is not a probe
        // passes, so the link itself stays up.
        h.drop_to_pop = [&](ByteView datagram) {
            return message_type_of(datagram) == mtu_probe &&
                   std::find(c.probes_through.begin(), c.probes_through.end(), datagram.size()) ==
                       c.probes_through.end();
        };
    }
    auto& logs = veskaloom::test::LogCapture::instance();
    h.bring_up();
    logs.take();
    // All seven probes leave at once when the link comes up, and none is repeated during the
    // round.
    EXPECT_EQ(h.times_of(mtu_probe), std::vector<u64>(7, 0));
    EXPECT_EQ(h.link.inner_mtu, c.default_mtu);
    EXPECT_EQ(link_next_wakeup(h.link, 1000), 1000u);

    h.run_until(1499);
    EXPECT_NE(h.link.probe_state, ProbeState::not_probing);
    h.run_until(1500);
    EXPECT_EQ(h.link.probe_state, ProbeState::not_probing);
    // The inner MTU is the largest answered datagram less 28 bytes: 1472 gives 1444 and 1308 gives
    // 1280. A path of 1300 is below the smallest probe, so the default stays and a warning is
    // logged.
    EXPECT_EQ(h.link.inner_mtu, c.inner_mtu);
    EXPECT_EQ(h.events_of<LinkEvent::InnerMtu>(),
              c.event ? std::vector<LinkEvent::InnerMtu>{{c.inner_mtu}} : std::vector<LinkEvent::InnerMtu>{});
    const std::vector<std::string> lines = logs.take();
    const std::string warning =
        "WARN veskaloom_agent::link: no MTU probe was answered; using " + std::to_string(c.inner_mtu);
    EXPECT_EQ(std::find(lines.begin(), lines.end(), warning) != lines.end(), c.warning);

    // The keepalive sent then announces the inner MTU until its echo comes back.
    EXPECT_EQ(h.session().last_keepalive->inner_mtu, c.inner_mtu);
    // The echo has already come back within the same settle, so the next keepalive leaves the
    // value out again.
    EXPECT_FALSE(h.link.announce);
    link_send_keepalive(h.link, h.now);
    h.settle();
    EXPECT_FALSE(h.session().last_keepalive->inner_mtu);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LinkMtu,
    ::testing::Values(MtuCase{"whole_path", 1472, {}, 1400, 1444, true, false},
                      MtuCase{"largest_and_smallest", 1472, {1472, 1308}, 1400, 1444, true, false},
                      MtuCase{"smallest_only", 1308, {}, 1400, 1280, true, false},
                      MtuCase{"middle", 1430, {}, 1400, 1400, false, false},
                      MtuCase{"none_default_kept", 1300, {}, 1400, 1400, false, true},
                      MtuCase{"none_default_changed", 1300, {}, 1444, 1444, false, true}),
    case_name<MtuCase>);

TEST(LinkMtu, AcksOfAnotherRoundAreIgnored) {
    edgesim::PopConfig config = Harness::default_config();
    // Too small for any real probe, so the state changes only through the acks sent by hand below.
    config.path_mtu = 1300;
    Harness h(true, std::move(config));
    h.bring_up();
    // The round's seven probes have the ids from first_probe_id to first_probe_id + 6. These two
    // acks lie just outside on either side, and their large size would show if one were accepted.
    ASSERT_TRUE(h.pop.send_control(h.session().id, proto::MtuProbeAck{h.link.first_probe_id + 7, 1472}));
    ASSERT_TRUE(h.pop.send_control(h.session().id, proto::MtuProbeAck{h.link.first_probe_id - 1, 1472}));
    h.settle();
    EXPECT_EQ(h.link.probe_state, ProbeState::probing);
    ASSERT_TRUE(h.pop.send_control(h.session().id, proto::MtuProbeAck{h.link.first_probe_id + 6, 20}));
    h.settle();
    EXPECT_EQ(h.link.probe_state, ProbeState::answered);
    h.run_until(1500);
    EXPECT_EQ(h.link.inner_mtu, 1280);  // an ack below the header counts as 0, clamped up
}

edgesim::TunnelTable tunnels(u64 id, std::size_t endpoints) {
    edgesim::TunnelTable table;
    table.id = id;
    // Decides how many pages a test sees: 14 endpoints make three pages, 8 make two and 3 make
    // one.
    table.endpoints_per_page = 6;
    for (std::size_t i = 0; i < endpoints; ++i) {
        proto::EndpointRecord record;
        record.tunnel_id = 1000 + i;
        // Alternates between pools 0 and 1, so that both addresses below belong to some endpoint.
        record.pool_id = static_cast<u32>(i % 2);
        record.protocol = proto::k_ip_protocol_tcp;
        record.first_port = static_cast<u16>(25565 + i);
        record.label = *proto::RecordText<63>::from("server-" + std::to_string(i));
        table.endpoints.push_back(record);
    }
    table.addresses = {{0, {203, 0, 113, 10}}, {1, {203, 0, 113, 11}}};
    return table;
}

TEST(LinkSessionInfo, PagesArePipelinedAndTheInfoIsRaisedWhole) {
    Harness h;
    const edgesim::TunnelTable table = tunnels(5, 14);
    h.pop.set_tunnels(table);
    h.bring_up();
    // Each page is asked for once. The event comes a single time with all 14 endpoints, not once
    // for each page.
    EXPECT_EQ(h.session().page_requests, (std::vector<u16>{0, 1, 2}));
    const auto infos = h.events_of<LinkEvent::SessionInfo>();
    ASSERT_EQ(infos.size(), 1u);
    EXPECT_EQ(infos[0].info, (proto::SessionInfo{5, table.endpoints, table.addresses, {}}));
    // The id the agent holds and the id the PoP last named are now equal, which is why the
    // following seconds bring no more requests.
    EXPECT_EQ(h.link.have_info_id, 5u);
    EXPECT_EQ(h.link.pop_info_id, 5u);
    // Nothing more is asked for while the info is current.
    h.run_until(5000);
    EXPECT_EQ(h.session().page_requests.size(), 3u);
}

TEST(LinkSessionInfo, ALostPageIsAskedForAgainAfterASecond) {
    Harness h;
    h.pop.set_tunnels(tunnels(5, 14));
    bool dropped = false;
    h.drop_to_agent = [&](ByteView datagram) {
        if (dropped || message_type_of(datagram) != session_info_page) return false;
        // The page index is read straight from the message, as two big-endian bytes ten bytes
        // behind the envelope header.
        const u16 index = load_be16(&datagram[proto::k_envelope_header_len + 10]);
        // Assigns and returns in one step: the first arrival of page 1 is dropped and remembered,
        // and from then on the filter lets everything through.
        return dropped = index == 1;
    };
    h.bring_up();
    EXPECT_TRUE(h.events_of<LinkEvent::SessionInfo>().empty());
    h.run_until(999);
    // Page 2 has not been asked for while page 1 is outstanding, and nothing is repeated before a
    // full second has passed.
    EXPECT_EQ(h.session().page_requests, (std::vector<u16>{0, 1}));
    // The retry asks for every missing page at once.
    h.run_until(1000);
    EXPECT_EQ(h.session().page_requests, (std::vector<u16>{0, 1, 1, 2}));
    EXPECT_EQ(h.events_of<LinkEvent::SessionInfo>().size(), 1u);
}

TEST(LinkSessionInfo, ANewInfoIdInAnEchoFetchesTheNewInfo) {
    Harness h;
    h.pop.set_tunnels(tunnels(5, 3));
    h.bring_up();
    const edgesim::TunnelTable newer = tunnels(9, 8);
    h.pop.set_tunnels(newer);
    h.run_until(1000);  // the next keepalive's echo carries id 9
    const auto infos = h.events_of<LinkEvent::SessionInfo>();
    ASSERT_EQ(infos.size(), 2u);
    EXPECT_EQ(infos[1].info.id, 9u);
    EXPECT_EQ(infos[1].info.endpoints, newer.endpoints);
    EXPECT_EQ(h.link.have_info_id, 9u);
    // The first info fits on one page. The second, with eight endpoints, needs two, and its
    // requests start again from page 0.
    EXPECT_EQ(h.session().page_requests, (std::vector<u16>{0, 0, 1}));
}

TEST(LinkSessionInfo, AnOlderCompleteInfoIsDiscarded) {
    Harness h;
    h.pop.set_tunnels(tunnels(5, 3));
    h.bring_up();
    h.pop.set_tunnels(tunnels(4, 3));
    ASSERT_TRUE(h.pop.send_control(h.session().id, proto::PageRequest{0}));  // dropped as unexpected
    // The first info has raised its event already, so the list is cleared to leave just what the
    // older page causes.
    h.events.clear();
    // Hand the agent a page of the older info directly.
    proto::SessionInfoPage page;
    page.id = 4;
    // With a page count of one this page completes the info by itself. It is thus discarded for
    // its id 4, which is lower than the 5 already held, and not because something is missing.
    page.page_count = 1;
    ASSERT_TRUE(h.pop.send_control(h.session().id, page));
    h.settle();
    EXPECT_TRUE(h.events_of<LinkEvent::SessionInfo>().empty());
    EXPECT_EQ(h.link.have_info_id, 5u);
}

}  // namespace
}  // namespace veskaloom::link::test
