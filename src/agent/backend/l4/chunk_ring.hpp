#pragma once
// The chunks waiting in one direction of a bridged connection: k_stream_chunks buffers, kept from
// chunk to chunk so that a connection in steady use allocates nothing. One side fills chunks at
// the back, the other takes bytes from the front.

#include <array>

#include "agent/backend/l4/game_server_side.hpp"
#include "base/bytes.hpp"

namespace veskaloom::backend::l4 {

class ChunkRing {
public:
    bool full() const { return count_ == k_stream_chunks; }
    bool empty() const { return count_ == 0; }

    // The buffer of the next chunk, `size` bytes, to fill and then push(); the ring must not be
    // full.
    MutableByteView back(std::size_t size);
    // Makes the first `used` bytes of back() the newest chunk.
    void push(std::size_t used);
    // Copies `bytes` in as the newest chunk; the ring must not be full.
    void push(ByteView bytes);

    // The bytes of the oldest chunk not yet taken; empty when none waits.
    ByteView front() const;
    // Takes `count` bytes of front(); the chunk goes once all of it is taken.
    void consume(std::size_t count);

    // Frees the buffers that hold more than `size` bytes of the free slots after the next one
    // (the chunk size shrank, and the memory they hold is no longer paid for); the next slot's
    // buffer may be being filled.
    void release_free_buffers_above(std::size_t size);

private:
    std::array<ByteBuffer, k_stream_chunks> slots_;
    std::array<std::size_t, k_stream_chunks> lengths_{};
    std::size_t head_ = 0;
    std::size_t count_ = 0;
    std::size_t taken_ = 0;  // of the oldest chunk
};

}  // namespace veskaloom::backend::l4
