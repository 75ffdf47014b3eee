#pragma once
// A byte ring over memory the caller owns, using only a front part of it (its capacity), so the
// rest is never written. A send ring restarts at offset 0 whenever it drains, so a sender that
// keeps its fill low touches only the front of its capacity; a receive ring does not, since
// out-of-order data may wait behind its end.

#include "base/bytes.hpp"

namespace veskaloom::netstack {

class ByteRing {
public:
    ByteRing() = default;
    enum class Drain : u8 { restart_at_zero, keep_position };
    explicit ByteRing(MutableByteView storage, Drain drain = Drain::restart_at_zero)
        : storage_(storage),
          capacity_(storage.size()),
          restart_when_drained_(drain == Drain::restart_at_zero) {}

    std::size_t capacity() const { return capacity_; }
    std::size_t size() const { return size_; }
    std::size_t free_space() const { return capacity_ - size_; }
    // Uses the first `capacity` bytes of the storage from now on, keeping the bytes held in order
    // (moving them within the old capacity when they would not fit as they lie). False, with
    // nothing changed, for 0, more than the storage, or less than the bytes held.
    bool set_capacity(std::size_t capacity);
    bool empty() const { return size_ == 0; }

    // Appends as much of data as fits; returns the number of bytes taken.
    std::size_t write(ByteView data);
    // Writes data offset bytes behind the end without taking it in yet; the range must fit
    // in the free space.
    void write_ahead(std::size_t offset, ByteView data);
    // Takes in count bytes that write_ahead put behind the end.
    void commit(std::size_t count) { size_ += std::min(count, free_space()); }
    // The bytes that lie contiguously at the front.
    ByteView front() const;
    // Copies out.size() bytes starting offset bytes behind the front; the range must be held.
    void copy_out(std::size_t offset, MutableByteView out) const;
    void consume(std::size_t count);

private:
    MutableByteView storage_;
    std::size_t capacity_ = 0;
    std::size_t start_ = 0;
    std::size_t size_ = 0;
    bool restart_when_drained_ = true;
};

}  // namespace veskaloom::netstack
