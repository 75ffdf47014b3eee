/*
 * Expands one 64-bit seed into four state words and draws 64-bit words from them, so the same seed
 * and the same sequence of calls give the same bytes.
 */
#include "base/random.hpp"

namespace veskaloom {

namespace {
// Advances `x` through the reference, so successive calls on one seed yield successive words.
std::uint64_t splitmix64(std::uint64_t& x) {
    std::uint64_t z = (x += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}
std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
}  // namespace

SeededRandom::SeededRandom(std::uint64_t seed) {
    // The four steps start from different values of `seed` and the mixing is one-to-one, so the
    // words differ and the state cannot be all zero, from which next() would yield nothing but
    // zeros.
    for (auto& word : state_) word = splitmix64(seed);
}

std::uint64_t SeededRandom::next() {
    const std::uint64_t result = rotl(state_[1] * 5, 7) * 9;
    const std::uint64_t t = state_[1] << 17;
    state_[2] ^= state_[0];
    state_[3] ^= state_[1];
    state_[1] ^= state_[2];
    state_[0] ^= state_[3];
    state_[2] ^= t;
    state_[3] = rotl(state_[3], 45);
    return result;
}

Result<void> SeededRandom::fill(std::span<std::uint8_t> out) {
    std::size_t i = 0;
    while (i < out.size()) {
        std::uint64_t word = next();
        // The low byte goes first. What is left of the last word is dropped, so filling 3 bytes
        // and then 5 gives other bytes than one fill of 8.
        for (int b = 0; b < 8 && i < out.size(); ++b, ++i) {
            out[i] = static_cast<std::uint8_t>(word);
            word >>= 8;
        }
    }
    return {};
}

}  // namespace veskaloom
