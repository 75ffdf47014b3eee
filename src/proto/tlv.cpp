/*
 * Cuts type-length-value items out of a buffer and builds them in one. Decoding a list takes an
 * item from the reader, rejects a repeated known type, then hands the value to the function that
 * fills the matching slot; the first error ends the whole decode. Encoding sums the lengths first
 * and checks the room once, so that sum must count exactly the bytes written afterwards.
 */
#include "proto/tlv.hpp"

#include "base/utf8.hpp"
#include "proto/record_array.hpp"
#include "proto/wire.hpp"

namespace veskaloom::proto {

// Call it while at_end() is false, since an empty rest also counts as truncated. A failure leaves
// `rest_` where it was. For the bytes 1, 0, 2, 104, 105, 7 the first call gives type 1 with two
// value bytes and the second fails on the lone 7.
Outcome<TlvItem, DecodeError> TlvReader::next() {
    if (rest_.size() < k_tlv_header_len) return DecodeError::truncated();
    const std::size_t length = load_be16(rest_.data() + 1);
    if (rest_.size() - k_tlv_header_len < length) return DecodeError::truncated();
    TlvItem item{rest_[0], rest_.subspan(k_tlv_header_len, length)};
    rest_ = rest_.subspan(k_tlv_header_len + length);
    return item;
}

Outcome<std::size_t, EncodeError> write_tlv(MutableByteView out, u8 type, ByteView value) {
    // Must precede the narrowing below, where 65536 would become a length of 0.
    if (value.size() > k_max_tlv_value_len) return EncodeError::too_long();
    const std::size_t length = k_tlv_header_len + value.size();
    if (out.size() < length) return EncodeError::buffer_too_small(length);
    wire::Writer w(out);
    w.put_u8(type);
    w.put_u16(static_cast<u16>(value.size()));
    w.put_bytes(value);
    return length;
}

namespace {

// The item readers fill the list in place, so no decoded value travels in a copied Outcome
// (see base/outcome.hpp).
Outcome<void, DecodeError> read_text_item(ByteView value, std::optional<std::string_view>& into) {
    const std::string_view text = as_text(value);
    // Tested before the store, so a bad text leaves the slot unset.
    if (!is_valid_utf8(text)) return DecodeError::invalid_utf8();
    into = text;
    return {};
}

Outcome<void, DecodeError> read_tunnels_item(ByteView value, std::optional<RecordList<TlvRecord>>& into) {
    // Bytes after the array are left for later versions.
    wire::Reader in(value);
    into = VK_TRY(wire::read_record_array<TlvRecord>(in));
    return {};
}

Outcome<void, DecodeError> read_failover_item(ByteView value, std::optional<FailoverItem>& into) {
    // Covers all four fields at once, as the reader returns no errors; bytes past 12 are ignored.
    if (value.size() < 12) return DecodeError::invalid_field("TLV value too short");
    wire::Reader in(value);
    FailoverItem& item = into.emplace();
    item.from_pop = in.take_u16();
    item.to_pop = in.take_u16();
    item.gap_ms = in.take_u32();
    item.seconds_since = in.take_u32();
    return {};
}

// Reads one item into the list; a type the list does not know is passed over.
Outcome<void, DecodeError> read_list_item(const TlvItem& item, TlvList& list) {
    switch (item.type) {
        case TlvList::k_version_item: return read_text_item(item.value, list.version);
        case TlvList::k_system_item: return read_text_item(item.value, list.system);
        case TlvList::k_tunnels_item: return read_tunnels_item(item.value, list.tunnels);
        case TlvList::k_failover_item: return read_failover_item(item.value, list.failover);
        default: return {};
    }
}

}  // namespace

Outcome<TlvList, DecodeError> decode_tlvs(ByteView items) {
    TlvList list;
    TlvReader reader(items);
    TlvTypesSeen seen;
    while (!reader.at_end()) {
        const TlvItem item = VK_TRY(reader.next());
        // insert() stands first so that it runs for each item. Types 1, 9, 9 pass because 9 is
        // unknown; 1, 9, 1 fails before the second text could replace the first.
        if (!seen.insert(item.type) && TlvList::is_known_item(item.type))
            return DecodeError::duplicate_field_tag(item.type);
        VK_TRY(read_list_item(item, list));
    }
    return list;
}

namespace {

constexpr std::size_t k_failover_item_len = 12;

}  // namespace

// Does not test the item limit: encode_tlvs does, after its room check, so an oversized text in a
// small buffer gives buffer_too_small.
std::size_t tlvs_encoded_len(const TlvList& list) {
    std::size_t length = 0;
    if (list.version) length += k_tlv_header_len + list.version->size();
    if (list.system) length += k_tlv_header_len + list.system->size();
    if (list.tunnels) length += k_tlv_header_len + record_array_len(*list.tunnels);
    if (list.failover) length += k_tlv_header_len + k_failover_item_len;
    return length;
}

Outcome<std::size_t, EncodeError> encode_tlvs(const TlvList& list, MutableByteView out) {
    const std::size_t length = tlvs_encoded_len(list);
    if (out.size() < length) return EncodeError::buffer_too_small(length);
    wire::Writer w(out);
    // False when the value is too long for an item.
    auto put_header = [&](u8 type, std::size_t value_len) {
        if (value_len > k_max_tlv_value_len) return false;
        w.put_u8(type);
        w.put_u16(static_cast<u16>(value_len));
        return true;
    };
    for (const auto& [type, text] :
         {std::pair{TlvList::k_version_item, list.version}, std::pair{TlvList::k_system_item, list.system}}) {
        // Tests presence, not length: an empty text is written as a header with length 0.
        if (!text) continue;
        // Items written before this one stay in `out` on failure.
        if (!put_header(type, text->size())) return EncodeError::too_long();
        w.put_bytes(as_bytes(*text));
    }
    if (list.tunnels) {
        // The header goes out first, so record_array_len must match what write_record_array puts.
        if (!put_header(TlvList::k_tunnels_item, record_array_len(*list.tunnels)))
            return EncodeError::too_long();
        VK_TRY(wire::write_record_array(w, *list.tunnels));
    }
    if (list.failover) {
        // The result can be dropped: 12 is below the limit.
        put_header(TlvList::k_failover_item, k_failover_item_len);
        w.put_u16(list.failover->from_pop);
        w.put_u16(list.failover->to_pop);
        w.put_u32(list.failover->gap_ms);
        w.put_u32(list.failover->seconds_since);
    }
    return length;
}

}  // namespace veskaloom::proto
