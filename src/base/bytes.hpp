#pragma once
// Byte views, big-endian integers, strict hex and Base64, constant-time comparison and wiping.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace veskaloom {

using u8 = std::uint8_t;
using u16 = std::uint16_t;
using u32 = std::uint32_t;
using u64 = std::uint64_t;
using i64 = std::int64_t;

using ByteView = std::span<const u8>;
using MutableByteView = std::span<u8>;
using ByteBuffer = std::vector<u8>;

inline ByteView as_bytes(std::string_view text) {
    return {reinterpret_cast<const u8*>(text.data()), text.size()};
}
inline std::string_view as_text(ByteView bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Big-endian loads and stores; the caller has checked the length.
inline u16 load_be16(const u8* p) { return static_cast<u16>((p[0] << 8) | p[1]); }
inline u32 load_be32(const u8* p) {
    return (u32{p[0]} << 24) | (u32{p[1]} << 16) | (u32{p[2]} << 8) | u32{p[3]};
}
inline u64 load_be64(const u8* p) { return (u64{load_be32(p)} << 32) | load_be32(p + 4); }
inline void store_be16(u8* p, u16 v) {
    p[0] = static_cast<u8>(v >> 8);
    p[1] = static_cast<u8>(v);
}
inline void store_be32(u8* p, u32 v) {
    p[0] = static_cast<u8>(v >> 24);
    p[1] = static_cast<u8>(v >> 16);
    p[2] = static_cast<u8>(v >> 8);
    p[3] = static_cast<u8>(v);
}
inline void store_be64(u8* p, u64 v) {
    store_be32(p, static_cast<u32>(v >> 32));
    store_be32(p + 4, static_cast<u32>(v));
}
// Little-endian 16-bit load and store, for the few formats that use it.
inline u16 load_le16(const u8* p) { return static_cast<u16>(p[0] | (p[1] << 8)); }
inline void store_le16(u8* p, u16 v) {
    p[0] = static_cast<u8>(v);
    p[1] = static_cast<u8>(v >> 8);
}

// Lower-case hex of the bytes.
std::string to_hex(ByteView bytes);
// Appends two lower-case hex digits per byte, high nibble first, to `out`.
void push_hex(ByteView bytes, std::string& out);
// Strict hex: an even number of digits, either case, nothing else.
Result<ByteBuffer> from_hex(std::string_view text);

// Standard Base64 alphabet with padding.
std::string to_base64(ByteView bytes);
// Strict Base64: standard alphabet, canonical padding, no white space, no non-zero spare bits.
Result<ByteBuffer> from_base64(std::string_view text);

// Compares in time that depends only on the lengths.
bool constant_time_equal(ByteView a, ByteView b);

// Overwrites memory in a way the compiler cannot drop.
void secure_wipe(void* data, std::size_t size);
inline void secure_wipe(MutableByteView bytes) { secure_wipe(bytes.data(), bytes.size()); }

// Overwrites a buffer's whole capacity, not only the bytes in use, when it goes away.
template <typename Buffer>
class WipeOnExit {
public:
    explicit WipeOnExit(Buffer& buffer) : buffer_(buffer) {}
    WipeOnExit(const WipeOnExit&) = delete;
    WipeOnExit& operator=(const WipeOnExit&) = delete;
    ~WipeOnExit() { secure_wipe(buffer_.data(), buffer_.capacity()); }

private:
    Buffer& buffer_;
};

// A fixed-size secret that wipes itself when it goes away.
template <std::size_t N>
class SecretBytes {
public:
    SecretBytes() : bytes_{} {}
    explicit SecretBytes(const std::array<u8, N>& bytes) : bytes_(bytes) {}
    SecretBytes(const SecretBytes&) = default;
    SecretBytes& operator=(const SecretBytes&) = default;
    ~SecretBytes() { secure_wipe(bytes_.data(), N); }

    u8* data() { return bytes_.data(); }
    const u8* data() const { return bytes_.data(); }
    static constexpr std::size_t size() { return N; }
    MutableByteView view() { return bytes_; }
    ByteView view() const { return bytes_; }

private:
    std::array<u8, N> bytes_;
};

}  // namespace veskaloom
