#pragma once
// Counts heap allocations made by this process, so that benchmarks can report how many
// a hot path makes (zero is the goal). Linking veskaloom_bench_support replaces the global
// operator new/delete.

#include <cstdint>

namespace veskaloom::bench {

std::uint64_t allocation_count();

// Allocations made while the guard lived.
class AllocationScope {
public:
    AllocationScope() : start_(allocation_count()) {}
    std::uint64_t count() const { return allocation_count() - start_; }

private:
    std::uint64_t start_;
};

}  // namespace veskaloom::bench
