#pragma once
// The fuzz input read as a script of steps: bytes, big-endian numbers and byte runs, with zeros
// once the input is used up.

#include <algorithm>
#include <cstddef>

#include "base/bytes.hpp"

namespace veskaloom::fuzzing {

class Script {
public:
    Script(const u8* data, std::size_t size) : data_(data), size_(size) {}
    bool done() const { return at_ >= size_; }
    u8 byte() { return at_ < size_ ? data_[at_++] : 0; }
    u16 u16be() { return static_cast<u16>((byte() << 8) | byte()); }
    ByteView bytes(std::size_t n) {
        n = std::min(n, size_ - at_);
        const ByteView out(data_ + at_, n);
        at_ += n;
        return out;
    }

private:
    const u8* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

}  // namespace veskaloom::fuzzing
