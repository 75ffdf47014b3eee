// A link that is up allocates nothing per player packet, either way: receiving a data datagram
// (envelope, session lookup, MAC, replay window) and sealing one.

#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "link_test_support.hpp"
#include "testkit/alloc_counter.hpp"

namespace veskaloom::link {
namespace {

using test::Harness;

constexpr u64 k_packets = 512;

TEST(LinkAllocations, NoneToReceivePlayerData) {
    Harness h;
    h.bring_up();
    const u64 session = h.session().id;
    const ByteBuffer payload(proto::k_max_payload_len, 0x5A);
    std::vector<ByteBuffer> datagrams;
    for (u64 counter = 1; counter <= k_packets; ++counter)
        datagrams.push_back(*h.pop.seal_with_sequence(session, proto::EnvelopeKind::to_agent,
                                                      proto::make_sequence(0, counter), payload));
    // The first datagram is let in before counting, so that nothing warming up is counted.
    ASSERT_EQ(link_receive(h.link, h.now, h.context, datagrams[0]).kind, LinkReceiveOutcome::Kind::data);

    u64 delivered = 0;
    const veskaloom::test::AllocationScope allocations;
    for (std::size_t i = 1; i < datagrams.size(); ++i)
        delivered += link_receive(h.link, h.now, h.context, datagrams[i]).data.size();
    EXPECT_EQ(allocations.count(), 0u);
    EXPECT_EQ(delivered, (k_packets - 1) * proto::k_max_payload_len);
}

TEST(LinkAllocations, NoneToSealPlayerData) {
    Harness h;
    h.bring_up();
    const ByteBuffer packet(proto::k_max_payload_len, 0x5A);
    std::array<u8, proto::k_max_datagram_len> datagram{};
    ASSERT_TRUE(link_seal_data(h.link, packet, datagram));

    u64 sealed = 0;
    const veskaloom::test::AllocationScope allocations;
    for (u64 i = 0; i < k_packets; ++i) sealed += link_seal_data(h.link, packet, datagram).value_or(0);
    EXPECT_EQ(allocations.count(), 0u);
    EXPECT_EQ(sealed, k_packets * proto::k_max_datagram_len);
}

}  // namespace
}  // namespace veskaloom::link
