/*
 * Held bytes begin at start_, run for size_ bytes and wrap at capacity_. Writing places bytes
 * behind that run, and only raising size_ makes them part of it. Reading through front or copy_out
 * leaves the state alone until consume advances start_, so a wrapped run is drained by front,
 * consume, then front again.
 */
#include "netstack/byte_ring.hpp"

#include <algorithm>
#include <cstring>

namespace veskaloom::netstack {

std::size_t ByteRing::write(ByteView data) {
    const std::size_t count = std::min(data.size(), free_space());
    // The copy must precede the size change, since write_ahead finds the end from size_.
    write_ahead(0, data.first(count));
    size_ += count;
    return count;
}

bool ByteRing::set_capacity(std::size_t capacity) {
    if (capacity == 0 || capacity > storage_.size() || capacity < size_) return false;
    // With capacity 8, start 6 and size 4, the run ends at 10, so the rotation brings offsets 6,
    // 7, 0, 1 to 0..3.
    if (size_ == 0) {
        start_ = 0;
    } else if (start_ + size_ > std::min(capacity, capacity_)) {
        // Wrapped, or reaching past the new end: the bytes held move to the front, in order.
        std::rotate(storage_.begin(), storage_.begin() + static_cast<std::ptrdiff_t>(start_),
                    storage_.begin() + static_cast<std::ptrdiff_t>(capacity_));
        start_ = 0;
    }
    capacity_ = capacity;
    return true;
}

void ByteRing::write_ahead(std::size_t offset, ByteView data) {
    const std::size_t capacity = capacity_;
    // This also keeps a zero capacity from reaching the modulo below.
    if (data.empty() || offset + data.size() > free_space()) return;
    std::size_t at = (start_ + size_ + offset) % capacity;
    std::size_t done = 0;
    while (done < data.size()) {
        const std::size_t piece = std::min(data.size() - done, capacity - at);
        std::memcpy(storage_.data() + at, data.data() + done, piece);
        done += piece;
        at = 0;
    }
}

ByteView ByteRing::front() const { return {storage_.data() + start_, std::min(size_, capacity_ - start_)}; }

void ByteRing::copy_out(std::size_t offset, MutableByteView out) const {
    const std::size_t capacity = capacity_;
    std::size_t at = (start_ + offset) % capacity;
    std::size_t done = 0;
    while (done < out.size()) {
        const std::size_t piece = std::min(out.size() - done, capacity - at);
        std::memcpy(out.data() + done, storage_.data() + at, piece);
        done += piece;
        at = 0;
    }
}

void ByteRing::consume(std::size_t count) {
    count = std::min(count, size_);
    size_ -= count;
    start_ = size_ == 0 && restart_when_drained_ ? 0 : (start_ + count) % capacity_;
}

}  // namespace veskaloom::netstack
