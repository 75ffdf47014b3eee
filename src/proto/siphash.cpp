#include "proto/siphash.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

namespace veskaloom::proto {
namespace {

u64 load_le64(const u8* p) {
    u64 v;
    std::memcpy(&v, p, sizeof v);
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
    return v;
}

struct SipState {
    u64 v0, v1, v2, v3;

    void round() {
        v0 += v1;
        v1 = std::rotl(v1, 13);
        v1 ^= v0;
        v0 = std::rotl(v0, 32);
        v2 += v3;
        v3 = std::rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = std::rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = std::rotl(v1, 17);
        v1 ^= v2;
        v2 = std::rotl(v2, 32);
    }
    static SipState keyed(SipKey key) {
        const u64 k0 = load_le64(key.data());
        const u64 k1 = load_le64(key.data() + 8);
        return {k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
                k1 ^ 0x7465646279746573ULL};
    }
    template <int Rounds>
    void compress(u64 m) {
        v3 ^= m;
        for (int i = 0; i < Rounds; ++i) round();
        v0 ^= m;
    }
    template <int Rounds>
    u64 finish() {
        v2 ^= 0xff;
        for (int i = 0; i < Rounds; ++i) round();
        return v0 ^ v1 ^ v2 ^ v3;
    }
};

// The bytes after the last full word; the last word adds the length's low byte on top.
u64 tail_bytes(ByteView data) {
    const std::size_t full = data.size() / 8 * 8;
    u64 word = 0;
    for (std::size_t j = 0; full + j < data.size(); ++j) word |= u64{data[full + j]} << (8 * j);
    return word;
}
u64 length_byte(ByteView data) { return u64{data.size() & 0xff} << 56; }

// Keeps the bytes of the word starting at `word_start` that lie outside [zeroed_at, zeroed_at + 8).
u64 keep_mask(std::size_t word_start, std::size_t zeroed_at) {
    u64 mask = ~u64{0};
    for (std::size_t j = 0; j < 8; ++j) {
        const std::size_t at = word_start + j;
        if (at >= zeroed_at && at - zeroed_at < 8) mask &= ~(u64{0xff} << (8 * j));
    }
    return mask;
}

}  // namespace

u64 siphash24_zeroing(SipKey key, ByteView data, std::size_t zeroed_at) {
    SipState s = SipState::keyed(key);

    // The zeroed field touches at most two words: the one it starts in and the next. The loop
    // runs in three stretches so that the words around the field cost no test each.
    const std::size_t first_word = zeroed_at / 8;
    const u64 first_mask = keep_mask(first_word * 8, zeroed_at);
    const u64 second_mask = keep_mask(first_word * 8 + 8, zeroed_at);
    auto masked = [&](std::size_t word, u64 m) {
        if (word == first_word) return m & first_mask;
        if (word == first_word + 1) return m & second_mask;
        return m;
    };

    const u8* p = data.data();
    const std::size_t full_words = data.size() / 8;
    std::size_t w = 0;
    for (const std::size_t end = std::min(first_word, full_words); w < end; ++w)
        s.compress<2>(load_le64(p + 8 * w));
    for (const std::size_t end = std::min(first_word + 2, full_words); w < end; ++w)
        s.compress<2>(masked(w, load_le64(p + 8 * w)));
    for (; w < full_words; ++w) s.compress<2>(load_le64(p + 8 * w));

    s.compress<2>(masked(full_words, tail_bytes(data)) | length_byte(data));
    return s.finish<4>();
}

u64 siphash13(SipKey key, ByteView data) {
    SipState s = SipState::keyed(key);
    const std::size_t full_words = data.size() / 8;
    for (std::size_t w = 0; w < full_words; ++w) s.compress<1>(load_le64(data.data() + 8 * w));
    s.compress<1>(tail_bytes(data) | length_byte(data));
    return s.finish<3>();
}

}  // namespace veskaloom::proto
