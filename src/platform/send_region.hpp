#pragma once
// A TCP send region: address space reserved and made writable at once, of which the kernel backs
// only the pages that are written, so a connection pays in memory for the part of its send
// buffer it uses. Part of it can be given back when the connection falls idle.

#include "base/bytes.hpp"
#include "base/result.hpp"

namespace veskaloom::platform {

class SendRegion {
public:
    SendRegion() = default;
    // Maps `size` bytes (private, anonymous, read-write, not yet backed). Fails with the system's
    // error (kind out_of_memory when the address space or a limit runs out).
    static Result<SendRegion> map(std::size_t size);

    SendRegion(SendRegion&& other) noexcept;
    SendRegion& operator=(SendRegion&& other) noexcept;
    SendRegion(const SendRegion&) = delete;
    SendRegion& operator=(const SendRegion&) = delete;
    // Unmaps the region.
    ~SendRegion();

    MutableByteView bytes() const { return {data_, size_}; }
    bool valid() const { return data_ != nullptr; }
    // Gives the pages from `keep` to the end back to the system (madvise MADV_DONTNEED): they read
    // as zeros afterwards and cost nothing until written again. `keep` is rounded up to whole
    // pages; nothing happens when it reaches the end.
    void discard_after(std::size_t keep);

private:
    SendRegion(u8* data, std::size_t size) : data_(data), size_(size) {}
    void unmap();

    u8* data_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace veskaloom::platform
