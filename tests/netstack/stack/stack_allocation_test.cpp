// An established connection allocates nothing per packet: neither ingress of in-order data with
// the stack's acknowledgments, nor egress of full segments with the peer's.

#include <gtest/gtest.h>

#include "support/alloc_counter.hpp"
#include "support/steady_stream.hpp"

namespace veskaloom::netstack {
namespace {

using testing::k_steady_mss;
using testing::SteadyReceive;
using testing::SteadySend;

constexpr int k_rounds = 16;

TEST(StackAllocations, NoneForDataIn) {
    SteadyReceive stream;
    ASSERT_EQ(stream.run_batch(), SteadyReceive::k_batch * k_steady_mss);

    std::size_t read = 0;
    const test::AllocationScope allocations;
    for (int round = 0; round < k_rounds; ++round) read += stream.run_batch();
    EXPECT_EQ(allocations.count(), 0u);
    EXPECT_EQ(read, k_rounds * SteadyReceive::k_batch * k_steady_mss);
    EXPECT_EQ(stream.state(), TcpState::established);
}

TEST(StackAllocations, NoneForDataOut) {
    SteadySend stream;
    ASSERT_GT(stream.run_round().segments, 0u);

    std::size_t segments = 0;
    const test::AllocationScope allocations;
    for (int round = 0; round < k_rounds; ++round) segments += stream.run_round().segments;
    EXPECT_EQ(allocations.count(), 0u);
    EXPECT_GT(segments, static_cast<std::size_t>(k_rounds));
    EXPECT_EQ(stream.state(), TcpState::established);
}

}  // namespace
}  // namespace veskaloom::netstack
