/*
 * Checks that a ring laid over a buffer the test owns hands bytes back in order while its
 * capacity, the part of that buffer in use, grows or shrinks. Input is a run of counting values,
 * so a lost, repeated or moved byte shows up in the comparison. Storage is prefilled with 0xEE to
 * reveal writes past the capacity, and contents are read without consuming them.
 */
#include "netstack/byte_ring.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>

namespace veskaloom::netstack {
namespace {

ByteBuffer counting(std::size_t size, u8 first) {
    ByteBuffer bytes(size);
    std::iota(bytes.begin(), bytes.end(), first);
    return bytes;
}

ByteBuffer held(const ByteRing& ring) {
    ByteBuffer out(ring.size());
    ring.copy_out(0, out);
    return out;
}

TEST(ByteRing, ACapacityBelowTheStorageLeavesTheRestUntouched) {
    ByteBuffer storage(64, 0xEE);
    ByteRing ring(storage);
    ASSERT_TRUE(ring.set_capacity(16));
    EXPECT_EQ(ring.write(counting(20, 0)), 16u);
    // Ten consumed bytes leave 10 to 15 held, so exactly ten more fit, and they have to wrap
    // around slot 16.
    ring.consume(10);
    EXPECT_EQ(ring.write(counting(10, 16)), 10u);  // wraps at 16, not at 64
    EXPECT_EQ(held(ring), counting(16, 10));
    EXPECT_TRUE(std::all_of(storage.begin() + 16, storage.end(), [](u8 b) { return b == 0xEE; }));
}

TEST(ByteRing, ChangingTheCapacityKeepsTheBytesInOrder) {
    struct Case {
        const char* name;
        std::size_t consumed;  // before the second write, from 16 bytes written at capacity 16
        std::size_t capacity;
        bool accepted;
    };
    const Case cases[] = {
        {"grow while wrapped", 10, 64, true},
        {"grow while contiguous", 0, 64, true},
        {"shrink to the bytes held", 10, 12, true},
        {"shrink below the bytes held", 10, 11, false},
        {"zero", 16, 0, false},
        {"beyond the storage", 10, 65, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ByteBuffer storage(64, 0xEE);
        ByteRing ring(storage);
        ASSERT_TRUE(ring.set_capacity(16));
        ring.write(counting(16, 0));
        ring.consume(c.consumed);
        // With 10 consumed, six bytes follow and 10 to 21 are held, twelve in all: capacity 12
        // just fits and 11 must be refused.
        ring.write(counting(std::min<std::size_t>(c.consumed, 6), 16));
        const ByteBuffer before = held(ring);
        EXPECT_EQ(ring.set_capacity(c.capacity), c.accepted);
        EXPECT_EQ(ring.capacity(), c.accepted ? c.capacity : 16);
        EXPECT_EQ(held(ring), before);
        if (c.accepted) {
            // An accepted change leaves the held bytes in one contiguous span, even if they were
            // wrapped before.
            EXPECT_EQ(ByteBuffer(ring.front().begin(), ring.front().end()), before);
        }
        // Writing on continues the same stream.
        const std::size_t more = ring.write(counting(ring.free_space(), 22));
        EXPECT_EQ(more, ring.capacity() - before.size());
        ByteBuffer expected = before;
        const ByteBuffer tail = counting(more, 22);
        expected.insert(expected.end(), tail.begin(), tail.end());
        EXPECT_EQ(held(ring), expected);
    }
}

TEST(ByteRing, AnEmptyRingStartsAtTheFrontOfItsNewCapacity) {
    ByteBuffer storage(64, 0xEE);
    ByteRing ring(storage, ByteRing::Drain::keep_position);
    ring.write(counting(40, 0));
    ring.consume(40);
    // Forty bytes have passed through, so a start kept at 40 would lie outside the new capacity.
    // Sixteen bytes in one span require a start at slot 0.
    ASSERT_TRUE(ring.set_capacity(16));
    EXPECT_EQ(ring.write(counting(16, 0)), 16u);
    EXPECT_EQ(ByteBuffer(ring.front().begin(), ring.front().end()), counting(16, 0));
}

}  // namespace
}  // namespace veskaloom::netstack
