#pragma once
// Counts heap allocations made by this process, so that tests can assert that a hot path makes
// none in its steady state and benchmarks can report how many it makes. Linking
// veskaloom_alloc_counter replaces the global operator new and delete.

#include <cstdint>

namespace veskaloom::test {

std::uint64_t allocation_count();

// Allocations made while the scope lived.
class AllocationScope {
public:
    AllocationScope() : start_(allocation_count()) {}
    std::uint64_t count() const { return allocation_count() - start_; }

private:
    std::uint64_t start_;
};

}  // namespace veskaloom::test
