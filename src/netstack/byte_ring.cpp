#include "netstack/byte_ring.hpp"

#include <algorithm>
#include <cstring>

namespace veskaloom::netstack {

std::size_t ByteRing::write(ByteView data) {
    const std::size_t count = std::min(data.size(), free_space());
    write_ahead(0, data.first(count));
    size_ += count;
    return count;
}

void ByteRing::write_ahead(std::size_t offset, ByteView data) {
    const std::size_t capacity = storage_.size();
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
    start_ = size_ == 0 && restart_when_drained_ ? 0 : (start_ + count) % storage_.size();
}

}  // namespace veskaloom::netstack
