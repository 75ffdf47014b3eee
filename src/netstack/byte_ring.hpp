#pragma once
// A byte ring over memory the caller owns. It restarts at offset 0 whenever it drains, so a
// sender that keeps its fill low touches only the front of a large region.

#include "base/bytes.hpp"

namespace veskaloom::netstack {

class ByteRing {
public:
    ByteRing() = default;
    explicit ByteRing(MutableByteView storage) : storage_(storage) {}

    std::size_t capacity() const { return storage_.size(); }
    std::size_t size() const { return size_; }
    std::size_t free_space() const { return storage_.size() - size_; }
    bool empty() const { return size_ == 0; }

    // Appends as much of data as fits; returns the number of bytes taken.
    std::size_t write(ByteView data);
    // The bytes that lie contiguously at the front.
    ByteView front() const;
    // Copies out.size() bytes starting offset bytes behind the front; the range must be held.
    void copy_out(std::size_t offset, MutableByteView out) const;
    void consume(std::size_t count);

private:
    MutableByteView storage_;
    std::size_t start_ = 0;
    std::size_t size_ = 0;
};

}  // namespace veskaloom::netstack
