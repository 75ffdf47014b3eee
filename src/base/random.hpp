#pragma once
// The random source. It may fail; every caller has a fixed fall-back (skip the send,
// use the lowest factor) rather than a crash.

#include <cstdint>
#include <span>

#include "base/result.hpp"

namespace veskaloom {

class RandomSource {
public:
    virtual ~RandomSource() = default;
    virtual Result<void> fill(std::span<std::uint8_t> out) = 0;

    Result<std::uint64_t> next_u64() {
        std::uint8_t bytes[8];
        VK_TRY(fill(bytes));
        std::uint64_t value = 0;
        for (std::uint8_t b : bytes) value = (value << 8) | b;
        return value;
    }
};

// A reproducible source for tests and simulations (xoshiro256**, seeded by splitmix64).
class SeededRandom final : public RandomSource {
public:
    explicit SeededRandom(std::uint64_t seed);
    Result<void> fill(std::span<std::uint8_t> out) override;
    std::uint64_t next();

private:
    std::uint64_t state_[4];
};

}  // namespace veskaloom
