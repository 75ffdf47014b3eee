// An established connection allocates nothing per packet: neither ingress of in-order data with
// the stack's acknowledgments, nor egress of full segments with the peer's.

#include <gtest/gtest.h>

#include "stackkit/steady_stream.hpp"
#include "testkit/alloc_counter.hpp"

namespace veskaloom::netstack {
namespace {

using test::k_steady_mss;
using test::SteadyReceive;
using test::SteadySend;

constexpr int k_rounds = 16;

TEST(StackAllocations, NoneForDataIn) {
    SteadyReceive stream;
    ASSERT_EQ(stream.run_batch(), SteadyReceive::k_batch * k_steady_mss);

    std::size_t read = 0;
    const veskaloom::test::AllocationScope allocations;
    for (int round = 0; round < k_rounds; ++round) read += stream.run_batch();
    EXPECT_EQ(allocations.count(), 0u);
    EXPECT_EQ(read, k_rounds * SteadyReceive::k_batch * k_steady_mss);
    EXPECT_EQ(stream.state(), TcpState::established);
}

TEST(StackAllocations, NoneForDataOut) {
    SteadySend stream;
    ASSERT_GT(stream.run_round().segments, 0u);

    std::size_t segments = 0;
    const veskaloom::test::AllocationScope allocations;
    for (int round = 0; round < k_rounds; ++round) segments += stream.run_round().segments;
    EXPECT_EQ(allocations.count(), 0u);
    EXPECT_GT(segments, static_cast<std::size_t>(k_rounds));
    EXPECT_EQ(stream.state(), TcpState::established);
}

}  // namespace
}  // namespace veskaloom::netstack
