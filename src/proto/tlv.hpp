#pragma once
// Type-length-value items and the TLV list (control message type 14).
//
// TLV item: u8 type, u16 length (big-endian), then that many value bytes. Items follow each
// other to the end of their container, with no count and no terminator; readers skip types
// they do not know. Keepalive items and handshake payloads use the same framing.
//
// TLV list items (all optional, written in this order):
//   1  first text, UTF-8 (the agent's version)
//   2  second text, UTF-8 (the operating system)
//   6  record array of TlvRecords (one per tunnel)
//   7  12 bytes: u16 from-PoP id, u16 to-PoP id, u32 gap in ms, u32 seconds since (last failover)

#include <bitset>
#include <optional>
#include <string_view>

#include "base/bytes.hpp"
#include "base/outcome.hpp"
#include "proto/errors.hpp"
#include "proto/records.hpp"

namespace veskaloom::proto {

inline constexpr std::size_t k_tlv_header_len = 3;
inline constexpr std::size_t k_max_tlv_value_len = 0xffff;

struct TlvItem {
    u8 type = 0;
    ByteView value;  // points into the container
};

// Walks the items of a container. An item whose header or value runs past the end gives
// "message truncated".
class TlvReader {
public:
    explicit TlvReader(ByteView items) : rest_(items) {}

    bool at_end() const { return rest_.empty(); }
    Outcome<TlvItem, DecodeError> next();

private:
    ByteView rest_;
};

// Remembers the item types seen so far, for the "duplicate field tag" rule.
class TlvTypesSeen {
public:
    // False when the type was already seen.
    bool insert(u8 type) {
        if (seen_.test(type)) return false;
        seen_.set(type);
        return true;
    }

private:
    std::bitset<256> seen_;
};

// Writes one item at the start of `out`; returns 3 + value length.
// Fails with "field or message too long" for a value of 65536 bytes or more.
Outcome<std::size_t, EncodeError> write_tlv(MutableByteView out, u8 type, ByteView value);

struct FailoverItem {
    u16 from_pop = 0;
    u16 to_pop = 0;
    u32 gap_ms = 0;
    u32 seconds_since = 0;
    bool operator==(const FailoverItem&) const = default;
};

struct TlvList {
    static constexpr u8 k_version_item = 1;
    static constexpr u8 k_system_item = 2;
    static constexpr u8 k_tunnels_item = 6;
    static constexpr u8 k_failover_item = 7;
    static constexpr bool is_known_item(u8 type) {
        return type == k_version_item || type == k_system_item || type == k_tunnels_item ||
               type == k_failover_item;
    }

    std::optional<std::string_view> version;       // item 1
    std::optional<std::string_view> system;        // item 2
    std::optional<RecordList<TlvRecord>> tunnels;  // item 6
    std::optional<FailoverItem> failover;          // item 7
};

// Reads the items after the message type byte, to the end of the body; texts and records
// point into it.
Outcome<TlvList, DecodeError> decode_tlvs(ByteView items);
// Bytes encode_tlvs writes.
std::size_t tlvs_encoded_len(const TlvList& list);
// Writes the present items in the order 1, 2, 6, 7; returns the length written.
Outcome<std::size_t, EncodeError> encode_tlvs(const TlvList& list, MutableByteView out);

}  // namespace veskaloom::proto
