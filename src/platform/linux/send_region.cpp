/*
 * Owns an anonymous memory mapping that can hand its tail back to the kernel. Moves leave the
 * source empty, so that each mapping is unmapped once.
 */
#include "platform/send_region.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/os_error.hpp"

namespace veskaloom::platform {

Result<SendRegion> SendRegion::map(std::size_t size) {
    // MAP_NORESERVE asks the kernel not to set swap aside for the whole size; pages get memory
    // when first touched.
    void* data =
        ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (data == MAP_FAILED) return os_error(errno);
    return SendRegion(static_cast<u8*>(data), size);
}

SendRegion::SendRegion(SendRegion&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

SendRegion& SendRegion::operator=(SendRegion&& other) noexcept {
    if (this != &other) {
        unmap();
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

SendRegion::~SendRegion() { unmap(); }

void SendRegion::unmap() {
    if (data_ != nullptr) ::munmap(data_, size_);
    data_ = nullptr;
    size_ = 0;
}

void SendRegion::discard_after(std::size_t keep) {
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    // Rounds up to a page so that kept bytes survive: with 4096-byte pages, keep = 5000 gives
    // 8192. Discarded pages read as zeros afterwards.
    const std::size_t start = (keep + page - 1) / page * page;
    if (data_ == nullptr || start >= size_) return;
    // Cannot fail on a private anonymous mapping of our own.
    (void)::madvise(data_ + start, size_ - start, MADV_DONTNEED);
}

}  // namespace veskaloom::platform
