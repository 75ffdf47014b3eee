/*
 * Feeds hand-built packets with made-up times to a PlayerLedger and checks the reports it
 * produces, mostly after a trip through proto's encoder and decoder. Times passed to the ledger
 * are microseconds, while ReportSettings holds milliseconds, so the expected values mix both
 * scales. The last two tests leave the ledger aside: they parse configuration text and check which
 * tunnel texts fit into session info records.
 */
#include "edgesim/sim/player_reports.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "edgesim/sim/pop_settings.hpp"
#include "netstack/packet/builders.hpp"
#include "proto/session_info.hpp"

namespace veskaloom::edgesim {
namespace {

const Ipv4Endpoint k_player{Ipv4Address(10, 99, 0, 2), 40000};
const Ipv4Endpoint k_public{Ipv4Address(198, 51, 100, 10), 25565};
constexpr u16 k_pop = 3;

ByteBuffer segment(Ipv4Endpoint from, Ipv4Endpoint to, u8 flags) {
    const auto bytes = packet::build_tcp_segment(from, to, 1, 1, flags);
    return ByteBuffer(bytes.begin(), bytes.end());
}

ByteBuffer datagram(Ipv4Endpoint from, Ipv4Endpoint to) {
    return packet::build_udp_reply_packet(from, to, as_bytes("hello"), 1).value();
}

// A TCP player's handshake: SYN at `start`, the agent's SYN-ACK `rtt_from` later, the player's
// ACK `rtt_us` after that.
void handshake(PlayerLedger& ledger, Ipv4Endpoint player, u64 start, u64 rtt_us) {
    using namespace packet::tcp_flag;
    // With `start` 0 and `rtt_us` 2500 the packets fall at 0, 1000 and 3500. The ledger must
    // report 2500, the gap between the last two, and leave out the 1000 that the agent's side took
    // to answer.
    ledger.from_player(start, segment(player, k_public, syn));
    ledger.to_player(start + 1000, segment(k_public, player, syn | ack));
    ledger.from_player(start + 1000 + rtt_us, segment(player, k_public, ack));
}

// Every part through proto's encoder and decoder, as the agent reads them.
std::vector<proto::PlayerSample> decoded_samples(const PlayerReport& report,
                                                 std::vector<bool>* flags = nullptr) {
    std::vector<proto::PlayerSample> samples;
    std::vector<ByteBuffer> bodies;
    const auto parts = report.parts();
    for (const proto::PlayerReportPart& part : parts) {
        // The reference holds until the next emplace_back, which may move the buffers, so it is
        // not used beyond this round.
        ByteBuffer& body = bodies.emplace_back(proto::k_max_datagram_len);
        const auto written = proto::encode_message(part, body);
        EXPECT_TRUE(written.has_value());
        // ASSERT macros need a function that returns void, so a failed part is recorded by the
        // EXPECT above and then skipped.
        if (!written) continue;
        body.resize(*written);
        const auto message = proto::decode_message(body);
        EXPECT_TRUE(message.has_value());
        if (!message) continue;
        const auto& decoded = std::get<proto::PlayerReportPart>(*message);
        EXPECT_EQ(decoded.report_sequence, report.sequence);
        EXPECT_EQ(decoded.part_index, part.part_index);
        EXPECT_EQ(decoded.part_count, parts.size());
        // One flag per part, in part order. The test with 300 players reads it as the mark of an
        // incomplete report.
        if (flags) flags->push_back(decoded.forwarded);
        for (const proto::PlayerSample& sample : decoded.samples) samples.push_back(sample);
    }
    return samples;
}

TEST(PlayerLedgerTest, ATcpPlayerIsReportedWithTheRoundTripOfItsHandshake) {
    PlayerLedger ledger(ReportSettings{.interval_ms = 2000});
    handshake(ledger, k_player, 0, 2500);
    // A later plain ACK must not count as another handshake: the round trip stays 2500 and its age
    // still runs from 3500 us.
    ledger.from_player(4'000'000, segment(k_player, k_public, packet::tcp_flag::ack));

    const auto samples = decoded_samples(ledger.report(5'200'000, k_pop));
    ASSERT_EQ(samples.size(), 1u);
    const proto::PlayerSample& sample = samples[0];
    EXPECT_EQ(sample.player_ip, k_player.address);
    EXPECT_EQ(sample.player_port, k_player.port);
    EXPECT_EQ(sample.public_ip, k_public.address);
    EXPECT_EQ(sample.public_port, k_public.port);
    EXPECT_EQ(sample.protocol, proto::k_ip_protocol_tcp);
    EXPECT_EQ(sample.kind, 1);  // measured at the TCP handshake
    EXPECT_EQ(sample.entry_pop, k_pop);
    EXPECT_EQ(sample.via_pop, k_pop);
    EXPECT_EQ(sample.value_20_us, 2500u);
    // Measured at 3500 us and reported at 5200000 us, so the age is 5.1965 s, cut to 5. Had the
    // ACK at 4 s renewed it, this would be 1.
    EXPECT_EQ(sample.value_28, 5);   // seconds since it was measured
    EXPECT_EQ(sample.value_32, 5u);  // seconds connected
    // Just the SYN-ACK went to the player: 20 bytes of IPv4 header and 20 of TCP header.
    EXPECT_EQ(ledger.players().begin()->second.bytes_to_player, 40u);
}

TEST(PlayerLedgerTest, ConfiguredFiguresTakeThePlaceOfTheMeasuredOnes) {
    PlayerLedger ledger(ReportSettings{.interval_ms = 2000, .rtt_ms = 35, .jitter_ms = 4});
    handshake(ledger, k_player, 0, 2500);
    // The player's address and port are the same as in the TCP handshake. Protocol and public port
    // differ, which is enough to make a second player in the report.
    const Ipv4Endpoint udp_public{k_public.address, 19132};
    ledger.from_player(10, datagram(k_player, udp_public));

    const auto samples = decoded_samples(ledger.report(1'000'000, k_pop));
    ASSERT_EQ(samples.size(), 2u);
    for (const proto::PlayerSample& sample : samples) {
        // 35 ms becomes 35000 us for both players, in place of the 2500 measured for the TCP
        // player and of nothing measured for the UDP one.
        EXPECT_EQ(sample.value_20_us, 35000u);
        EXPECT_EQ(sample.value_24, 4000u);
        EXPECT_EQ(sample.value_18, 1 << 2);  // jitter present
    }
    // By flow: the UDP player's lower public port first.
    EXPECT_EQ(samples[0].protocol, proto::k_ip_protocol_udp);
    // A UDP player with a configured round trip has kind 3; without one it has kind 0, as the next
    // test shows. The TCP player keeps kind 1 even when the configured figure replaces the
    // measured one.
    EXPECT_EQ(samples[0].kind, 3);
    EXPECT_EQ(samples[1].kind, 1);
}

TEST(PlayerLedgerTest, UnmeasuredAndSilentPlayers) {
    PlayerLedger ledger(ReportSettings{.interval_ms = 2000, .idle_ms = 30000});
    ledger.from_player(0, datagram(k_player, k_public));
    ledger.from_player(0, segment({k_player.address, 40001}, k_public, packet::tcp_flag::syn));
    // Renews the UDP player alone. At the report at 40 s it has been silent for 20 s, within the
    // 30 s limit, while the TCP player has been silent for 40 s and is left out.
    ledger.from_player(20'000'000, datagram(k_player, k_public));

    const auto samples = decoded_samples(ledger.report(40'000'000, k_pop));
    ASSERT_EQ(samples.size(), 1u);  // the TCP player went silent 40 s ago
    EXPECT_EQ(samples[0].kind, 0);
    EXPECT_EQ(samples[0].value_20_us, 0u);  // none measured

    // By 60 s the UDP player has been silent for 40 s as well, so nobody is left to report. The
    // sequence still moves on, from 1 to 2.
    const PlayerReport empty = ledger.report(60'000'000, k_pop);
    EXPECT_EQ(empty.sequence, 2u);
    EXPECT_EQ(empty.parts().size(), 1u);  // an empty report still says the PoP reports
    EXPECT_TRUE(decoded_samples(empty).empty());
}

// Eight parts of 31 samples hold 248 players, so 52 of the 300 are left out. The mark is set on
// all eight parts, not just on the last.
TEST(PlayerLedgerTest, ManyPlayersFillEightPartsAndMarkTheReportIncomplete) {
    PlayerLedger ledger(ReportSettings{.interval_ms = 2000});
    for (u16 port = 1; port <= 300; ++port)
        ledger.from_player(0, datagram({k_player.address, port}, k_public));
    std::vector<bool> flags;
    const auto samples = decoded_samples(ledger.report(0, k_pop), &flags);
    EXPECT_EQ(samples.size(), 8u * 31u);
    EXPECT_EQ(flags, std::vector<bool>(8, true));
}

TEST(PlayerLedgerTest, PacketsWithoutPortsAreNotPlayers) {
    PlayerLedger ledger(ReportSettings{});
    ledger.from_player(0, as_bytes("not a packet"));
    EXPECT_TRUE(ledger.players().empty());
}

// Names and host names of the tunnels reach the agent in the session info's endpoint records.
TEST(SessionInfoForTest, TunnelTextsAndHostNameRoutingSurviveTheWire) {
    const auto config = parse_sim_config(R"(
[[tunnel]]
id = 5
public = "198.51.100.10"
port = 25565
profile = "minecraft-java"
label = "calm-fox"
domain = "play.example.net"
hostname_routed = true
alias_port = 25565

[reports]
interval_ms = 1500
rtt_ms = 31
)");
    ASSERT_TRUE(config.has_value()) << config.error().to_string();
    // Compares the whole struct, so settings that the text does not name must keep their defaults.
    EXPECT_EQ(config->reports, (ReportSettings{.interval_ms = 1500, .rtt_ms = 31}));
    const proto::SessionInfo info = session_info_for(config->tunnels, 9);

    // The page is filled from the session info by hand and its buffer sized by the encoder's own
    // length function, so that the texts are checked after real encoding.
    proto::SessionInfoPage page;
    page.id = info.id;
    page.endpoints = info.endpoints;
    page.addresses = info.addresses;
    ByteBuffer body(proto::session_info_page_encoded_len(page));
    ASSERT_TRUE(proto::encode_session_info_page(page, body).has_value());
    const auto decoded = proto::decode_session_info_page(body);
    ASSERT_TRUE(decoded.has_value());
    const proto::EndpointRecord endpoint = decoded->endpoints[0];
    EXPECT_EQ(endpoint.label.view(), "calm-fox");
    EXPECT_EQ(endpoint.domain.view(), "play.example.net");
    EXPECT_EQ(endpoint.profile.view(), "minecraft-java");
    EXPECT_TRUE(endpoint.hostname_routed());
    EXPECT_EQ(endpoint.alias_port, 25565);
}

// A label with a space and a domain of 64 letters must already fail in parse_sim_config, before
// any session info is built from them.
TEST(SessionInfoForTest, TextsThatNoRecordHoldsAreRefused) {
    const std::vector<std::string> lines = {"label = \"two words\"",
                                            "domain = \"" + std::string(64, 'a') + "\""};
    for (const std::string& line : lines) {
        const auto config = parse_sim_config(
            fmt::format("[[tunnel]]\nid = 1\npublic = \"198.51.100.10\"\nport = 1\n{}\n", line));
        EXPECT_FALSE(config.has_value()) << line;
    }
}

}  // namespace
}  // namespace veskaloom::edgesim
