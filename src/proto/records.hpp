#pragma once
// Fixed-layout records of the edge protocol and the record arrays that carry them.
//
// Record array: u16 count, u8 stride (bytes per record), then count x stride bytes. A reader
// accepts any stride from the format's minimum up and reads each record from its first bytes,
// so records may grow; a writer always uses the current full stride.
//
// Record text: a fixed-size field holding printable ASCII without spaces (bytes 33..126),
// followed by zero bytes to the end of the field (or filling it).
//
// All integers are big-endian; IPv4 addresses are 4 bytes in network order.

#include <array>
#include <cstddef>
#include <iterator>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/bytes.hpp"
#include "base/ipv4.hpp"
#include "base/outcome.hpp"
#include "proto/errors.hpp"

namespace veskaloom::proto {

inline constexpr u8 k_ip_protocol_tcp = 6;
inline constexpr u8 k_ip_protocol_udp = 17;

// A record text of at most N bytes, held in place so records stay plain values.
template <std::size_t N>
class RecordText {
public:
    RecordText() = default;

    // Refuses texts longer than N or with a byte outside 33..126.
    static std::optional<RecordText> from(std::string_view text) {
        if (text.size() > N) return std::nullopt;
        RecordText result;
        for (char c : text) {
            if (!is_text_byte(static_cast<u8>(c))) return std::nullopt;
            result.bytes_[result.length_++] = c;
        }
        return result;
    }

    // Reads a whole N-byte field; "invalid field: record text" on any rule broken.
    static Outcome<RecordText, DecodeError> decode(ByteView field);
    // Writes the text and zero bytes up to N.
    void encode(u8* field) const;

    std::string_view view() const { return {bytes_.data(), length_}; }
    bool empty() const { return length_ == 0; }
    bool operator==(const RecordText& other) const { return view() == other.view(); }

    static constexpr bool is_text_byte(u8 b) { return b >= 33 && b <= 126; }

private:
    std::array<char, N> bytes_{};
    std::size_t length_ = 0;
};

// Which public addresses and ports lead to which tunnel (session info, first array).
struct EndpointRecord {
    static constexpr u16 k_hostname_routed = 1 << 0;
    static constexpr u16 k_mesh = 1 << 1;
    static constexpr u16 k_proxy_v2_hint = 1 << 2;

    u64 tunnel_id = 0;
    u32 pool_id = 0;  // key into the pool address records
    u8 protocol = 0;  // 6 TCP, 17 UDP
    u16 first_port = 0;
    u16 port_count = 1;  // at least 1; first_port + port_count at most 65536
    u16 alias_port = 0;  // the single port of a hostname-routed endpoint; 0 when none
    u16 flags = 0;       // k_hostname_routed | k_mesh | k_proxy_v2_hint; other bits are kept
    RecordText<64> profile;
    RecordText<63> label;
    RecordText<63> domain;

    bool hostname_routed() const { return (flags & k_hostname_routed) != 0; }
    bool mesh() const { return (flags & k_mesh) != 0; }
    bool proxy_v2_hint() const { return (flags & k_proxy_v2_hint) != 0; }
    bool operator==(const EndpointRecord&) const = default;
};

// A pool's public IPv4 address (session info, second array).
struct AddressRecord {
    u32 pool_id = 0;
    Ipv4Address address;
    bool operator==(const AddressRecord&) const = default;
};

// An id and an IPv6 address, IPv4 in the mapped form ::ffff:a.b.c.d (session info, third array).
struct IpRecord {
    u64 id = 0;
    std::array<u8, 16> address{};

    static IpRecord from_ipv4(u64 id, Ipv4Address ipv4);
    bool is_ipv4() const;
    Ipv4Address ipv4() const;  // meaningful when is_ipv4()
    bool operator==(const IpRecord&) const = default;
};

// One tunnel's state in the agent's TLV list.
struct TlvRecord {
    u64 tunnel_id = 0;
    u8 state = 0;   // codes 0..2 are known; others are carried raw
    u32 count = 0;  // read as 0 from a 9..12-byte record
    bool operator==(const TlvRecord&) const = default;
};

// One player flow as a PoP reports it. The first 13 bytes are the flow key (player address and
// port, public address and port, protocol); what the values measure is for the runtime that
// files them, so they are named by their place in the record.
struct PlayerSample {
    Ipv4Address player_ip;
    u16 player_port = 0;
    Ipv4Address public_ip;
    u16 public_port = 0;
    u8 protocol = k_ip_protocol_tcp;  // 6 or 17
    u8 kind = 0;                      // 0..3 known; others kept raw
    u16 entry_pop = 0;                // non-zero
    u16 via_pop = 0;                  // non-zero
    u8 value_18 = 0;
    u32 value_20_us = 0;  // microseconds
    u32 value_24 = 0;
    u16 value_28 = 0;
    u16 value_30 = 0;
    u32 value_32 = 0;
    u32 value_36 = 0;
    u32 value_40 = 0;
    u16 value_44 = 0;
    bool operator==(const PlayerSample&) const = default;
};

inline constexpr std::size_t k_endpoint_record_len = 211;
inline constexpr std::size_t k_address_record_len = 8;
inline constexpr std::size_t k_ip_record_len = 24;
inline constexpr std::size_t k_tlv_record_len = 13;
inline constexpr std::size_t k_player_sample_len = 46;

// Record readers take one record's bytes (the array stride); writers fill exactly the full
// record length and check the writer's rules.
Outcome<EndpointRecord, DecodeError> decode_endpoint_record(ByteView record);
Outcome<void, EncodeError> encode_endpoint_record(const EndpointRecord& record, MutableByteView out);
Outcome<AddressRecord, DecodeError> decode_address_record(ByteView record);
Outcome<void, EncodeError> encode_address_record(const AddressRecord& record, MutableByteView out);
Outcome<IpRecord, DecodeError> decode_ip_record(ByteView record);
Outcome<void, EncodeError> encode_ip_record(const IpRecord& record, MutableByteView out);
Outcome<TlvRecord, DecodeError> decode_tlv_record(ByteView record);
Outcome<void, EncodeError> encode_tlv_record(const TlvRecord& record, MutableByteView out);
Outcome<PlayerSample, DecodeError> decode_player_sample(ByteView record);
// Writes 46 bytes; a shorter `out` gives "output buffer too small, 46 bytes needed".
Outcome<void, EncodeError> encode_player_sample(const PlayerSample& sample, MutableByteView out);

// How each record kind sits in an array: minimum stride read, stride written, codec.
template <typename T>
struct RecordFormat;

template <>
struct RecordFormat<EndpointRecord> {
    static constexpr std::size_t min_stride = 21;
    static constexpr std::size_t stride = k_endpoint_record_len;
    static constexpr auto decode = decode_endpoint_record;
    static constexpr auto encode = encode_endpoint_record;
};
template <>
struct RecordFormat<AddressRecord> {
    static constexpr std::size_t min_stride = k_address_record_len;
    static constexpr std::size_t stride = k_address_record_len;
    static constexpr auto decode = decode_address_record;
    static constexpr auto encode = encode_address_record;
};
template <>
struct RecordFormat<IpRecord> {
    static constexpr std::size_t min_stride = k_ip_record_len;
    static constexpr std::size_t stride = k_ip_record_len;
    static constexpr auto decode = decode_ip_record;
    static constexpr auto encode = encode_ip_record;
};
template <>
struct RecordFormat<TlvRecord> {
    static constexpr std::size_t min_stride = 9;
    static constexpr std::size_t stride = k_tlv_record_len;
    static constexpr auto decode = decode_tlv_record;
    static constexpr auto encode = encode_tlv_record;
};
template <>
struct RecordFormat<PlayerSample> {
    static constexpr std::size_t min_stride = k_player_sample_len;
    static constexpr std::size_t stride = k_player_sample_len;
    static constexpr auto decode = decode_player_sample;
    static constexpr auto encode = encode_player_sample;
};

// The records of one array: either a view of a received array (validated when it was read,
// decoded again on access) or a span of records that a writer hands in. Both iterate as values.
template <typename T>
class RecordList {
public:
    RecordList() = default;
    RecordList(std::span<const T> records) : records_(records), count_(records.size()) {}
    // Any contiguous range of records (an array, a vector); it must outlive the list.
    template <typename Range>
    requires std::is_convertible_v<const Range&, std::span<const T>> RecordList(const Range& records)
        : RecordList(std::span<const T>(records)) {}

    // A received array whose every record has already been read successfully.
    static RecordList from_wire(ByteView bytes, std::size_t count, std::size_t stride) {
        RecordList list;
        list.wire_ = bytes;
        list.count_ = count;
        list.stride_ = stride;
        list.from_wire_ = true;
        return list;
    }

    std::size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }

    // The bytes and stride of a received array; empty for records handed in.
    bool is_from_wire() const { return from_wire_; }
    ByteView wire_bytes() const { return wire_; }
    std::size_t wire_stride() const { return stride_; }

    T operator[](std::size_t i) const {
        if (!from_wire_) return records_[i];
        return RecordFormat<T>::decode(wire_.subspan(i * stride_, stride_)).value();
    }

    class Iterator {
    public:
        using iterator_category = std::input_iterator_tag;
        using value_type = T;
        using difference_type = std::ptrdiff_t;
        using pointer = void;
        using reference = T;

        Iterator() = default;
        Iterator(const RecordList* list, std::size_t index) : list_(list), index_(index) {}
        T operator*() const { return (*list_)[index_]; }
        Iterator& operator++() {
            ++index_;
            return *this;
        }
        Iterator operator++(int) {
            Iterator before = *this;
            ++index_;
            return before;
        }
        bool operator==(const Iterator& other) const { return index_ == other.index_; }

    private:
        const RecordList* list_ = nullptr;
        std::size_t index_ = 0;
    };

    Iterator begin() const { return {this, 0}; }
    Iterator end() const { return {this, count_}; }

    std::vector<T> to_vector() const { return std::vector<T>(begin(), end()); }

private:
    std::span<const T> records_{};
    ByteView wire_{};
    std::size_t count_ = 0;
    std::size_t stride_ = 0;
    bool from_wire_ = false;
};

// Bytes a record array takes when written: 3 + count x full stride.
template <typename T>
std::size_t record_array_len(const RecordList<T>& list) {
    return 3 + list.size() * RecordFormat<T>::stride;
}

}  // namespace veskaloom::proto
