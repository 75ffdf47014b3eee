#pragma once
// Cursor helpers for the codec's own use. Decoders check the remaining length before they
// take fixed fields, and encoders size their output before they write, so the cursors only
// assert; a mistake there is a bug in the codec, not bad input.

#include <array>
#include <cassert>
#include <cstring>

#include "base/bytes.hpp"
#include "base/ipv4.hpp"

namespace veskaloom::proto::wire {

class Reader {
public:
    explicit Reader(ByteView bytes) : bytes_(bytes) {}

    std::size_t remaining() const { return bytes_.size() - offset_; }
    bool at_end() const { return remaining() == 0; }

    u8 take_u8() { return *advance(1); }
    u16 take_u16() { return load_be16(advance(2)); }
    u32 take_u32() { return load_be32(advance(4)); }
    u64 take_u64() { return load_be64(advance(8)); }
    Ipv4Address take_ipv4() { return Ipv4Address::from_bytes(advance(4)); }
    ByteView take(std::size_t n) { return {advance(n), n}; }
    template <std::size_t N>
    std::array<u8, N> take_array() {
        std::array<u8, N> out;
        std::memcpy(out.data(), advance(N), N);
        return out;
    }
    ByteView take_rest() { return take(remaining()); }
    void skip(std::size_t n) { advance(n); }

private:
    const u8* advance(std::size_t n) {
        assert(n <= remaining());
        const u8* at = bytes_.data() + offset_;
        offset_ += n;
        return at;
    }

    ByteView bytes_;
    std::size_t offset_ = 0;
};

class Writer {
public:
    explicit Writer(MutableByteView out) : out_(out) {}

    std::size_t written() const { return offset_; }

    void put_u8(u8 v) { *advance(1) = v; }
    void put_u16(u16 v) { store_be16(advance(2), v); }
    void put_u32(u32 v) { store_be32(advance(4), v); }
    void put_u64(u64 v) { store_be64(advance(8), v); }
    void put_ipv4(Ipv4Address address) { address.to_bytes(advance(4)); }
    void put_bytes(ByteView bytes) {
        if (!bytes.empty()) std::memmove(advance(bytes.size()), bytes.data(), bytes.size());
    }
    void put_zeros(std::size_t n) {
        if (n != 0) std::memset(advance(n), 0, n);
    }
    // Hands out the next n bytes for a sub-encoder to fill.
    MutableByteView reserve(std::size_t n) { return {advance(n), n}; }

private:
    u8* advance(std::size_t n) {
        assert(n <= out_.size() - offset_);
        u8* at = out_.data() + offset_;
        offset_ += n;
        return at;
    }

    MutableByteView out_;
    std::size_t offset_ = 0;
};

}  // namespace veskaloom::proto::wire
