#include "netstack/byte_ring.hpp"

#include <algorithm>
#include <cstring>

namespace veskaloom::netstack {

std::size_t ByteRing::write(ByteView data) {
    const std::size_t count = std::min(data.size(), free_space());
    const std::size_t capacity = storage_.size();
    std::size_t at = (start_ + size_) % (capacity == 0 ? 1 : capacity);
    std::size_t done = 0;
    while (done < count) {
        const std::size_t piece = std::min(count - done, capacity - at);
        std::memcpy(storage_.data() + at, data.data() + done, piece);
        done += piece;
        at = 0;
    }
    size_ += count;
    return count;
}

ByteView ByteRing::front() const {
    return {storage_.data() + start_, std::min(size_, storage_.size() - start_)};
}

void ByteRing::copy_out(std::size_t offset, MutableByteView out) const {
    const std::size_t capacity = storage_.size();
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
    start_ = size_ == 0 ? 0 : (start_ + count) % storage_.size();
}

}  // namespace veskaloom::netstack
