/*
 * Keeps the newest console log bytes in a fixed-size circular buffer and copies them out in order.
 * One mutex guards the bytes, the positions and the whole-line flag, so a reader gets a flag that
 * fits the bytes it copied. The console writer fills the shared ring before it writes to standard
 * error.
 */
#include "agent/logging/log_ring.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace veskaloom::logging {

LogRing::LogRing() : buffer_(k_log_ring_capacity) {}

void LogRing::write(std::string_view bytes) {
    if (bytes.empty()) return;
    std::lock_guard lock(mutex_);
    const std::size_t capacity = buffer_.size();
    if (bytes.size() >= capacity) {
        // Only the tail of this write survives; everything older goes.
        const std::size_t cut = bytes.size() - capacity;
        // The last byte dropped decides: it lies in `bytes` when this write was cut, else it is
        // the newest old byte. An empty ring drops nothing.
        starts_whole_line_ =
            cut == 0 ? size_ == 0 || buffer_[(head_ + size_ - 1) % capacity] == '\n' : bytes[cut - 1] == '\n';
        std::memcpy(buffer_.data(), bytes.data() + cut, capacity);
        head_ = 0;
        size_ = capacity;
        return;
    }
    const std::size_t overflow = (size_ + bytes.size() > capacity) ? size_ + bytes.size() - capacity : 0;
    if (overflow > 0) {
        starts_whole_line_ = buffer_[(head_ + overflow - 1) % capacity] == '\n';
        head_ = (head_ + overflow) % capacity;
        size_ -= overflow;
    }
    // The free space may wrap: with capacity 10, head_ 3 and size_ 5, five new bytes go to indexes
    // 8 and 9, then 0 to 2.
    const std::size_t tail = (head_ + size_) % capacity;
    const std::size_t first = std::min(bytes.size(), capacity - tail);
    std::memcpy(buffer_.data() + tail, bytes.data(), first);
    std::memcpy(buffer_.data(), bytes.data() + first, bytes.size() - first);
    size_ += bytes.size();
}

LogRing::Contents LogRing::contents() const {
    std::lock_guard lock(mutex_);
    Contents contents{std::string(size_, '\0'), starts_whole_line_};
    const std::size_t first = std::min(size_, buffer_.size() - head_);
    std::memcpy(contents.bytes.data(), buffer_.data() + head_, first);
    std::memcpy(contents.bytes.data() + first, buffer_.data(), size_ - first);
    return contents;
}

LogRing& log_ring() {
    static LogRing ring;
    return ring;
}

std::size_t log_ring_write(std::string_view bytes) {
    log_ring().write(bytes);
    // Outside the ring's lock, so a slow terminal never holds up readers of the ring.
    std::fwrite(bytes.data(), 1, bytes.size(), stderr);
    return bytes.size();
}

}  // namespace veskaloom::logging
