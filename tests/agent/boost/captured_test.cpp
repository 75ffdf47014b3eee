// The lookups of captured flows in virtual time, and the engine's own echo replies.

#include "agent/boost/captured.hpp"

#include <gtest/gtest.h>

#include "netstack/packet/builders.hpp"
#include "netstack/packet/checksum.hpp"

namespace veskaloom::boost {
namespace {

using Action = LookupTable::Action;

// Protocol, destination address and port: 6 is TCP here, and the 17 used further down is UDP.
// Tests that do not name a key all meet in this one entry.
const LookupKey k_game{6, Ipv4Address(198, 51, 100, 1), 25565};

class Lookups : public ::testing::Test {
protected:
    AdapterPacket packet(u8 marker) { return pool_->take(ByteBuffer{marker}); }

    // The marker becomes the packet's one byte, so a test can recognise the packet when the table
    // hands it back. The packet is a named variable because the table may take it over to hold it.
    LookupTable::Admission admit(u64 now, const LookupKey& key = k_game, u8 marker = 0) {
        AdapterPacket captured = packet(marker);
        return table_.admit(now, key, captured);
    }

    // PoP and entry address share their last number, so two calls with the same number compare
    // equal and calls with different numbers do not.
    static FoundWay way_to(u8 last) {
        FoundWay way;
        way.entry_pop = last;
        way.entry_address = Ipv4Address(198, 51, 100, last);
        return way;
    }

    // Declared before the table, so it is destroyed after it and outlives the packets that the
    // table may still hold.
    std::shared_ptr<PacketPool> pool_ = std::make_shared<PacketPool>();
    LookupTable table_;
};

TEST_F(Lookups, TheFirstPacketsWaitForOneLookupAndGoOnInOrderWithItsAnswer) {
    const LookupTable::Admission first = admit(100, k_game, 1);
    EXPECT_EQ(first.action, Action::hold);
    EXPECT_TRUE(first.start_lookup);
    const LookupTable::Admission again = admit(300, k_game, 2);
    EXPECT_EQ(again.action, Action::hold);
    EXPECT_FALSE(again.start_lookup) << "a retransmitted SYN asks nothing more";
    // Markers 1 and 2 already wait, so 3 to 64 fill the queue exactly. The next packet, with
    // marker 0, is the one too many.
    for (u8 marker = 3; marker <= k_max_held_packets; ++marker)
        ASSERT_EQ(admit(400, k_game, marker).action, Action::hold);
    EXPECT_EQ(admit(500).action, Action::drop) << "no more than 64 wait";

    // The last field says whether the lookup timed out. Applying the answer also empties the queue
    // into `held`.
    std::optional<LookupTable::Applied> applied = table_.apply({k_game, way_to(2), false});
    ASSERT_TRUE(applied);
    EXPECT_EQ(applied->answer, LookupAnswer(way_to(2)));
    ASSERT_EQ(applied->held.size(), k_max_held_packets);
    // Position 0 must carry marker 1, position 63 marker 64. The dropped packet with marker 0 must
    // not turn up among them.
    for (std::size_t i = 0; i < applied->held.size(); ++i) EXPECT_EQ(applied->held[i].bytes()[0], i + 1);

    const LookupTable::Admission later = admit(1000);
    EXPECT_EQ(later.action, Action::forward);
    EXPECT_EQ(later.answer, LookupAnswer(way_to(2)));
    EXPECT_FALSE(later.start_lookup);
}

TEST_F(Lookups, AnAnswerIsAskedAgainAMinuteAfterItsLookupBeganAndServesMeanwhile) {
    (void)admit(1000);
    ASSERT_TRUE(table_.apply({k_game, way_to(2), false}));
    // apply() is given no time, so an answer's age can only count from the admit that began the
    // lookup. Begun at 1000 with a recheck after 60000 ms, it is still fresh at 60999 and due at
    // 61000.
    EXPECT_FALSE(admit(1000 + k_lookup_recheck_ms - 1).start_lookup);
    const LookupTable::Admission recheck = admit(1000 + k_lookup_recheck_ms);
    EXPECT_TRUE(recheck.start_lookup);
    EXPECT_EQ(recheck.action, Action::forward) << "the old answer serves while the new one is asked";
    EXPECT_EQ(recheck.answer, LookupAnswer(way_to(2)));
    // The recheck begun at 61000 is still in flight, so a packet five milliseconds later must not
    // start a second one.
    EXPECT_FALSE(admit(1000 + k_lookup_recheck_ms + 5).start_lookup);

    // A new answer replaces the old one, even when it is of another kind. At 70000 it is nine
    // seconds old, counted from 61000, so it is served without another lookup.
    ASSERT_TRUE(table_.apply({k_game, SharedPort{}, false}));
    EXPECT_EQ(admit(70000).answer, LookupAnswer(SharedPort{}));
}

TEST_F(Lookups, ALookupThatTimedOutKeepsItsAnswerAndIsNoLongerInFlight) {
    (void)admit(0);
    // A way is passed along on purpose: with the timeout flag set it must be ignored, and the
    // entry stores an empty answer instead.
    std::optional<LookupTable::Applied> applied = table_.apply({k_game, way_to(2), true});
    ASSERT_TRUE(applied);
    EXPECT_EQ(applied->answer, LookupAnswer()) << "the flow goes on directly";
    EXPECT_EQ(applied->held.size(), 1u);
    const LookupEntry* entry = table_.find(k_game);
    ASSERT_NE(entry, nullptr);
    EXPECT_TRUE(entry->answered);
    EXPECT_FALSE(entry->in_flight);
    EXPECT_TRUE(admit(k_lookup_recheck_ms).start_lookup) << "it is asked again like any answer";

    // The admit just above put the lookup in flight again. Without this answer forget_idle() would
    // have to keep the entry.
    ASSERT_TRUE(table_.apply({k_game, way_to(2), true}));
    table_.forget_idle();
    EXPECT_EQ(table_.find(k_game), nullptr) << "a network change forgets it";
}

TEST_F(Lookups, ForgettingKeepsLookupsInFlightAndTheirAnswersArrive) {
    const LookupKey other{17, Ipv4Address(198, 51, 100, 3), 19132};
    (void)admit(0);
    (void)admit(0, other);
    // One of the two entries is answered and so idle, the other still waits. forget_idle() has to
    // tell them apart.
    ASSERT_TRUE(table_.apply({other, way_to(3), false}));
    table_.forget_idle();
    EXPECT_EQ(table_.find(other), nullptr);
    ASSERT_NE(table_.find(k_game), nullptr);
    EXPECT_TRUE(table_.apply({k_game, way_to(2), false}));
    // An answer never makes an entry: without one for its key, apply() returns nothing.
    EXPECT_FALSE(table_.apply({other, way_to(3), false})) << "the answer of a forgotten entry is dropped";
}

TEST_F(Lookups, AFullTableMakesRoomFromIdleEntriesElseTheFlowGoesDirect) {
    auto key = [](std::size_t n) {
        return LookupKey{6, Ipv4Address(static_cast<u32>(0xc6336400 + n)), 25565};
    };
    // None of these lookups is answered, so all entries are in flight and none may be thrown out
    // for a newcomer.
    for (std::size_t n = 0; n < k_max_lookups; ++n) ASSERT_EQ(admit(0, key(n)).action, Action::hold);
    const LookupTable::Admission refused = admit(0, key(k_max_lookups));
    EXPECT_EQ(refused.action, Action::direct);
    EXPECT_FALSE(refused.start_lookup);
    EXPECT_EQ(table_.size(), k_max_lookups);

    // The empty answer makes one entry idle. Time stays at 0, so it is idleness and not age that
    // lets the entry go.
    ASSERT_TRUE(table_.apply({key(7), {}, false}));
    EXPECT_EQ(admit(0, key(k_max_lookups)).action, Action::hold);
    EXPECT_EQ(table_.find(key(7)), nullptr) << "the idle entry made room";
    EXPECT_EQ(table_.size(), k_max_lookups);
}

// An echo request from the PC's adapter address to a game address, with `extra` bytes after it.
ByteBuffer echo_request(u8 type = 8, std::size_t extra = 0, u16 fragment = 0) {
    // 20 bytes of IPv4 header, 8 of ICMP header and 4 of data make the total length of 32. The
    // `extra` bytes lie beyond it, as padding would.
    ByteBuffer packet(20 + 12 + extra, 0xee);
    packet::write_ipv4_header(packet, 1, 32, 7, Ipv4Address(0x0aff4f01), Ipv4Address(0xc6336401));
    // The fragment field is covered by the header checksum, so that is set to zero and computed
    // anew after the change.
    store_be16(&packet[6], fragment);
    store_be16(&packet[10], 0);
    store_be16(&packet[10], packet::ipv4_header_checksum(ByteView(packet).first(20)));
    packet[20] = type;
    packet[21] = 0;
    store_be16(&packet[22], 0);
    // Identifier 0x1234 and sequence number 1, then four data bytes. The ICMP checksum comes last
    // because it covers them, but not the `extra` bytes.
    store_be32(&packet[24], 0x12340001);
    store_be32(&packet[28], 0xcafef00d);
    store_be16(&packet[22], packet::checksum_finish(packet::checksum_add(ByteView(packet).subspan(20, 12))));
    return packet;
}

TEST(EchoReply, SwapsTheAddressesAndAnswersWithAValidChecksum) {
    const ByteBuffer request = echo_request(8, 5);
    const std::optional<ByteBuffer> reply = build_echo_reply(request);
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->size(), 32u) << "bytes past the total length are not answered";
    EXPECT_EQ(load_be32(&(*reply)[12]), 0xc6336401u);
    EXPECT_EQ(load_be32(&(*reply)[16]), 0x0aff4f01u);
    // A sum taken over a header that includes its own valid checksum comes out as 0. The same
    // holds for the ICMP part below.
    EXPECT_EQ(packet::ipv4_header_checksum(ByteView(*reply).first(20)), 0);
    EXPECT_EQ((*reply)[20], 0);
    EXPECT_EQ(packet::checksum_finish(packet::checksum_add(ByteView(*reply).subspan(20))), 0);
    EXPECT_TRUE(std::equal(reply->begin() + 24, reply->end(), request.begin() + 24)) << "identifier and data";
}

TEST(EchoReply, AnswersOnlyWholeEchoRequests) {
    EXPECT_FALSE(build_echo_reply(echo_request(0))) << "an echo reply";
    EXPECT_FALSE(build_echo_reply(echo_request(13))) << "a timestamp request";
    // 0x2000 is the more-fragments flag with offset 0; 0x0001 is an offset of one eight-byte unit
    // without the flag.
    EXPECT_FALSE(build_echo_reply(echo_request(8, 0, 0x2000))) << "a first fragment";
    EXPECT_FALSE(build_echo_reply(echo_request(8, 0, 0x0001))) << "a later fragment";
    ByteBuffer short_icmp = echo_request();
    // Offset 2 holds the total length: 27 less the 20 header bytes leaves 7, one short of the 8 an
    // ICMP header takes.
    store_be16(&short_icmp[2], 27);
    EXPECT_FALSE(build_echo_reply(short_icmp)) << "less than an ICMP header";
    // The header still promises 32 bytes, but 30 are there.
    EXPECT_FALSE(build_echo_reply(ByteView(echo_request()).first(30))) << "cut short";
}

}  // namespace
}  // namespace veskaloom::boost
