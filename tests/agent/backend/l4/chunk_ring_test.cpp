/*
 * Checks that ChunkRing gives chunks back in order, reuses its slots and keeps the buffer a reader
 * may be writing to.
 */
#include "agent/backend/l4/chunk_ring.hpp"

#include <gtest/gtest.h>

namespace veskaloom::backend::l4 {
namespace {

TEST(ChunkRing, ChunksComeOutInOrderAndGoOnceTakenWhole) {
    ChunkRing ring;
    EXPECT_TRUE(ring.front().empty());
    ring.push(as_bytes("abc"));
    // Filling takes two steps: back lends room for up to 8 bytes, and push says how many were
    // written. Only those 5 become readable.
    const MutableByteView slot = ring.back(8);
    std::copy_n("defgh", 5, slot.begin());
    ring.push(5);
    EXPECT_EQ(as_text(ring.front()), "abc");
    ring.consume(2);
    EXPECT_EQ(as_text(ring.front()), "c");
    ring.consume(1);
    EXPECT_EQ(as_text(ring.front()), "defgh");
    ring.consume(5);
    EXPECT_TRUE(ring.empty());
}

TEST(ChunkRing, HoldsAtMostItsChunksAndWrapsAround) {
    ChunkRing ring;
    for (int round = 0; round < 3; ++round) {
        // The index doubles as the chunk's content, so a wrong order shows. Later rounds use slots
        // that held data before.
        for (std::size_t i = 0; i < k_stream_chunks; ++i) ring.push(ByteBuffer(1, static_cast<u8>(i)));
        EXPECT_TRUE(ring.full());
        for (std::size_t i = 0; i < k_stream_chunks; ++i) {
            ASSERT_EQ(ring.front().size(), 1u);
            EXPECT_EQ(ring.front()[0], i);
            ring.consume(1);
        }
        EXPECT_TRUE(ring.empty());
    }
}

TEST(ChunkRing, ReleasingLargeBuffersSparesTheNextSlot) {
    ChunkRing ring;
    for (std::size_t i = 0; i < k_stream_chunks; ++i) ring.push(ByteBuffer(16384, 1));
    for (std::size_t i = 0; i < k_stream_chunks; ++i) ring.consume(16384);
    // A read may be filling the next slot's buffer while the chunk size shrinks.
    const MutableByteView filling = ring.back(16384);
    // All slots hold free 16384-byte buffers now. Freeing the lent one too would make the fill
    // below write to released memory.
    ring.release_free_buffers_above(2048);
    std::fill(filling.begin(), filling.end(), u8{7});  // still the ring's memory
    ring.push(filling.size());
    EXPECT_EQ(ring.front().size(), 16384u);
}

}  // namespace
}  // namespace veskaloom::backend::l4
