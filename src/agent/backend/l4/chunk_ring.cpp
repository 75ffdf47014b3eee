/*
 * Keeps waiting chunks in a fixed ring of reused buffers: back() lends a free slot, push()
 * publishes it, front() and consume() drain the oldest.
 */
#include "agent/backend/l4/chunk_ring.hpp"

#include <algorithm>
#include <cassert>

namespace veskaloom::backend::l4 {

MutableByteView ChunkRing::back(std::size_t size) {
    assert(!full());
    // With 4 slots, head_ 3 and count_ 2, the free slot is 5 % 4 = 1.
    ByteBuffer& slot = slots_[(head_ + count_) % k_stream_chunks];
    slot.resize(size);
    return slot;
}

void ChunkRing::push(std::size_t used) {
    lengths_[(head_ + count_) % k_stream_chunks] = used;
    ++count_;
}

void ChunkRing::push(ByteView bytes) {
    const MutableByteView slot = back(bytes.size());
    std::copy(bytes.begin(), bytes.end(), slot.begin());
    push(bytes.size());
}

ByteView ChunkRing::front() const {
    if (empty()) return {};
    return ByteView(slots_[head_]).subspan(taken_, lengths_[head_] - taken_);
}

void ChunkRing::consume(std::size_t count) {
    if (empty()) return;
    // A count beyond the oldest chunk is cut off, not carried into the next.
    taken_ += std::min(count, lengths_[head_] - taken_);
    if (taken_ < lengths_[head_]) return;
    taken_ = 0;
    head_ = (head_ + 1) % k_stream_chunks;
    --count_;
}

void ChunkRing::release_free_buffers_above(std::size_t size) {
    // The next slot may be the one a read is filling right now: it stays.
    for (std::size_t i = count_ + 1; i < k_stream_chunks; ++i) {
        ByteBuffer& slot = slots_[(head_ + i) % k_stream_chunks];
        // Swapping with an empty buffer gives the memory back; resizing down would keep the
        // capacity.
        if (slot.capacity() > size) ByteBuffer().swap(slot);
    }
}

}  // namespace veskaloom::backend::l4
