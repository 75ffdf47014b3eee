/*
 * Replaces the global operator new and delete with malloc and free plus one process-wide counter.
 * The throwing forms build on the counted noexcept helpers, which the nothrow forms call directly,
 * so a request is counted once whichever way it comes in. Deletes leave the counter alone: it
 * tells how many allocations were made, not how many are live.
 */
#include "testkit/alloc_counter.hpp"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
// Relaxed order is enough for a tally that guards no other data. Allocations by other threads
// count as well, also within an AllocationScope.
std::atomic<std::uint64_t> allocations{0};

void* counted_malloc(std::size_t size) noexcept {
    allocations.fetch_add(1, std::memory_order_relaxed);
    // malloc(0) may return null, which would look like a failure here, while operator new owes a
    // real pointer even for size 0.
    return std::malloc(size == 0 ? 1 : size);
}

void* counted_aligned_malloc(std::size_t size, std::align_val_t alignment) noexcept {
    allocations.fetch_add(1, std::memory_order_relaxed);
    const auto align = static_cast<std::size_t>(alignment);
    // aligned_alloc wants a size that is a multiple of the alignment.
    const std::size_t rounded = (size + align - 1) / align * align;
    // With alignment 16, size 20 becomes 35 / 16 * 16 = 32. Size 0 rounds to 0 and is raised to
    // one full alignment unit, 16.
    return std::aligned_alloc(align, rounded == 0 ? align : rounded);
}

void* counted_alloc(std::size_t size) {
    if (void* p = counted_malloc(size)) return p;
    throw std::bad_alloc();
}

void* counted_aligned_alloc(std::size_t size, std::align_val_t alignment) {
    if (void* p = counted_aligned_malloc(size, alignment)) return p;
    throw std::bad_alloc();
}
}  // namespace

std::uint64_t veskaloom::test::allocation_count() { return allocations.load(std::memory_order_relaxed); }

// Every form is replaced, the nothrow ones too (std::stable_sort's buffer takes one): a
// sanitizer's own operator new must never meet this file's free(), nor the other way round.
void* operator new(std::size_t size) { return counted_alloc(size); }
void* operator new[](std::size_t size) { return counted_alloc(size); }
void* operator new(std::size_t size, std::align_val_t alignment) {
    return counted_aligned_alloc(size, alignment);
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
    return counted_aligned_alloc(size, alignment);
}
// The nothrow forms hand a failed allocation's null to the caller instead of throwing.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return counted_malloc(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return counted_malloc(size); }
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    return counted_aligned_malloc(size, alignment);
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    return counted_aligned_malloc(size, alignment);
}
// free() takes memory from malloc and aligned_alloc alike, so every delete has the same body and
// ignores size and alignment.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
// Called when a constructor throws inside a nothrow new expression.
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
