/*
 * Converts records between big-endian wire bytes and plain structs. Each decoder checks the length
 * first, then reads the fields in wire order and ignores bytes beyond those it knows, so records
 * from a wider stride still read. The encoders make their size and value checks before the first
 * write, so a refused record leaves the output untouched. RecordFormat ties each pair to its
 * strides, and RecordList decodes a received record again on every access, so a decoder's answer
 * must depend on the bytes alone.
 */
#include "proto/records.hpp"

#include <algorithm>
#include <cstring>

#include "proto/wire.hpp"

namespace veskaloom::proto {

// The field must hold at least N bytes, since indexing is unchecked. Both loops share i: the first
// stops at the first zero or at N, which fixes the length, and the second demands zeros from there
// on. So a, b, 0, 0 reads as "ab", while a, 0, b, 0 is refused.
template <std::size_t N>
Outcome<RecordText<N>, DecodeError> RecordText<N>::decode(ByteView field) {
    static const DecodeError bad = DecodeError::invalid_field("record text");
    RecordText text;
    std::size_t i = 0;
    for (; i < N && field[i] != 0; ++i) {
        if (!is_text_byte(field[i])) return bad;
        text.bytes_[i] = static_cast<char>(field[i]);
    }
    text.length_ = i;
    for (; i < N; ++i)
        if (field[i] != 0) return bad;
    return text;
}

// The field needs room for all N bytes. Zeroing the tail overwrites whatever the buffer held,
// which decode would otherwise refuse.
template <std::size_t N>
void RecordText<N>::encode(u8* field) const {
    std::memcpy(field, bytes_.data(), length_);
    std::memset(field + length_, 0, N - length_);
}

// The template bodies above are visible only here, so a RecordText of another size needs its own
// line to link.
template class RecordText<63>;
template class RecordText<64>;

namespace {

// The range may end exactly at the last port: first port 65535 with count 1 sums to 65536 and
// passes, with count 2 it is refused.
Outcome<void, EncodeError> check_endpoint_ports(u16 first_port, u16 port_count) {
    if (port_count == 0 || u32{first_port} + port_count > 65536)
        return EncodeError::invalid_field("endpoint port range");
    return {};
}

// Where the texts of an endpoint record of a given length sit. Older, shorter records carry
// fewer: 84..147 bytes the domain alone, right after the fixed fields; 148..210 the profile and
// the label; 211 and more all three.
struct EndpointTextPlaces {
    std::optional<std::size_t> profile, label, domain;
};

// Each offset is the end of the field before it: 21 fixed bytes, 21 + 64 = 85, 85 + 63 = 148, 148
// + 63 = 211. The longest layout is tested first because a longer record also meets the lower
// bounds. Offset 21 holds the domain in a 100-byte record but the profile in a 150-byte one.
EndpointTextPlaces endpoint_text_places(std::size_t record_len) {
    if (record_len >= 211) return {21, 85, 148};
    if (record_len >= 148) return {21, 85, std::nullopt};
    if (record_len >= 84) return {std::nullopt, std::nullopt, 21};
    return {};
}

// Reads the N-byte record text at `offset` into `text`; an absent offset leaves it empty.
template <std::size_t N>
Outcome<void, DecodeError> read_text(ByteView record, std::optional<std::size_t> offset,
                                     RecordText<N>& text) {
    if (!offset) return {};
    text = VK_TRY(RecordText<N>::decode(record.subspan(*offset, N)));
    return {};
}

}  // namespace

Outcome<EndpointRecord, DecodeError> decode_endpoint_record(ByteView record) {
    if (record.size() < RecordFormat<EndpointRecord>::min_stride) return DecodeError::truncated();
    wire::Reader in(record);
    EndpointRecord r;
    r.tunnel_id = in.take_u64();
    r.pool_id = in.take_u32();
    r.protocol = in.take_u8();
    r.first_port = in.take_u16();
    r.port_count = in.take_u16();
    r.alias_port = in.take_u16();
    r.flags = in.take_u16();
    if (r.port_count == 0) return DecodeError::invalid_field("endpoint port_count zero");
    if (u32{r.first_port} + r.port_count > 65536) return DecodeError::invalid_field("endpoint port range");

    // The offsets count from the start of the record, so the texts are cut from it directly and
    // not from the reader.
    const EndpointTextPlaces at = endpoint_text_places(record.size());
    VK_TRY(read_text(record, at.profile, r.profile));
    VK_TRY(read_text(record, at.label, r.label));
    VK_TRY(read_text(record, at.domain, r.domain));
    return r;
}

Outcome<void, EncodeError> encode_endpoint_record(const EndpointRecord& r, MutableByteView out) {
    if (out.size() < k_endpoint_record_len) return EncodeError::buffer_too_small(k_endpoint_record_len);
    if (auto ports = check_endpoint_ports(r.first_port, r.port_count); !ports) return ports;
    wire::Writer w(out);
    w.put_u64(r.tunnel_id);
    w.put_u32(r.pool_id);
    w.put_u8(r.protocol);
    w.put_u16(r.first_port);
    w.put_u16(r.port_count);
    w.put_u16(r.alias_port);
    w.put_u16(r.flags);
    // The order and widths here must match the offsets 21, 85 and 148 that endpoint_text_places
    // gives for a full record.
    r.profile.encode(w.reserve(64).data());
    r.label.encode(w.reserve(63).data());
    r.domain.encode(w.reserve(63).data());
    return {};
}

Outcome<AddressRecord, DecodeError> decode_address_record(ByteView record) {
    if (record.size() < k_address_record_len) return DecodeError::truncated();
    wire::Reader in(record);
    AddressRecord r;
    r.pool_id = in.take_u32();
    r.address = in.take_ipv4();
    return r;
}

Outcome<void, EncodeError> encode_address_record(const AddressRecord& r, MutableByteView out) {
    if (out.size() < k_address_record_len) return EncodeError::buffer_too_small(k_address_record_len);
    wire::Writer w(out);
    w.put_u32(r.pool_id);
    w.put_ipv4(r.address);
    return {};
}

namespace {

constexpr std::array<u8, 12> k_ipv4_mapped_prefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

}  // namespace

IpRecord IpRecord::from_ipv4(u64 id, Ipv4Address ipv4) {
    IpRecord r;
    r.id = id;
    std::copy(k_ipv4_mapped_prefix.begin(), k_ipv4_mapped_prefix.end(), r.address.begin());
    ipv4.to_bytes(r.address.data() + 12);
    return r;
}

bool IpRecord::is_ipv4() const {
    return std::equal(k_ipv4_mapped_prefix.begin(), k_ipv4_mapped_prefix.end(), address.begin());
}

// Takes the last four bytes without looking at the prefix, so callers test is_ipv4 first.
Ipv4Address IpRecord::ipv4() const { return Ipv4Address::from_bytes(address.data() + 12); }

Outcome<IpRecord, DecodeError> decode_ip_record(ByteView record) {
    if (record.size() < k_ip_record_len) return DecodeError::truncated();
    wire::Reader in(record);
    IpRecord r;
    r.id = in.take_u64();
    r.address = in.take_array<16>();
    return r;
}

Outcome<void, EncodeError> encode_ip_record(const IpRecord& r, MutableByteView out) {
    if (out.size() < k_ip_record_len) return EncodeError::buffer_too_small(k_ip_record_len);
    wire::Writer w(out);
    w.put_u64(r.id);
    w.put_bytes(r.address);
    return {};
}

Outcome<TlvRecord, DecodeError> decode_tlv_record(ByteView record) {
    if (record.size() < RecordFormat<TlvRecord>::min_stride) return DecodeError::truncated();
    wire::Reader in(record);
    TlvRecord r;
    r.tunnel_id = in.take_u64();
    r.state = in.take_u8();
    // After the 9 fixed bytes a 12-byte record has 3 left, so its partial count is ignored and
    // stays 0; at 13 bytes the count is read.
    if (in.remaining() >= 4) r.count = in.take_u32();
    return r;
}

Outcome<void, EncodeError> encode_tlv_record(const TlvRecord& r, MutableByteView out) {
    if (out.size() < k_tlv_record_len) return EncodeError::buffer_too_small(k_tlv_record_len);
    wire::Writer w(out);
    w.put_u64(r.tunnel_id);
    w.put_u8(r.state);
    w.put_u32(r.count);
    return {};
}

namespace {

bool is_tcp_or_udp(u8 protocol) { return protocol == k_ip_protocol_tcp || protocol == k_ip_protocol_udp; }

}  // namespace

Outcome<PlayerSample, DecodeError> decode_player_sample(ByteView record) {
    // The flow key and PoP ids are judged before the length of the rest.
    if (record.size() < 20) return DecodeError::truncated();
    wire::Reader in(record);
    PlayerSample s;
    s.player_ip = in.take_ipv4();
    s.player_port = in.take_u16();
    s.public_ip = in.take_ipv4();
    s.public_port = in.take_u16();
    s.protocol = in.take_u8();
    s.kind = in.take_u8();
    s.entry_pop = in.take_u16();
    s.via_pop = in.take_u16();
    // A 30-byte record with protocol 1 is thus an invalid field, while one with protocol 6 and
    // non-zero PoP ids is truncated. Only direct callers see the difference, as read_record_array
    // refuses strides under 46 beforehand.
    if (!is_tcp_or_udp(s.protocol))
        return DecodeError::invalid_field("player sample protocol not TCP or UDP");
    if (s.entry_pop == 0 || s.via_pop == 0) return DecodeError::invalid_field("player sample PoP id zero");
    if (record.size() < k_player_sample_len) return DecodeError::truncated();
    s.value_18 = in.take_u8();
    // Byte 19 is filler that keeps the next value at offset 20. Its content is dropped, and the
    // encoder writes 0 there.
    in.skip(1);
    s.value_20_us = in.take_u32();
    s.value_24 = in.take_u32();
    s.value_28 = in.take_u16();
    s.value_30 = in.take_u16();
    s.value_32 = in.take_u32();
    s.value_36 = in.take_u32();
    s.value_40 = in.take_u32();
    s.value_44 = in.take_u16();
    return s;
}

// The values are judged before the buffer size, the reverse of encode_endpoint_record, so a bad
// sample with a short buffer reports the bad field.
Outcome<void, EncodeError> encode_player_sample(const PlayerSample& s, MutableByteView out) {
    if (!is_tcp_or_udp(s.protocol))
        return EncodeError::invalid_field("player sample protocol not TCP or UDP");
    if (s.entry_pop == 0 || s.via_pop == 0) return EncodeError::invalid_field("player sample PoP id zero");
    if (out.size() < k_player_sample_len) return EncodeError::buffer_too_small(k_player_sample_len);
    wire::Writer w(out);
    w.put_ipv4(s.player_ip);
    w.put_u16(s.player_port);
    w.put_ipv4(s.public_ip);
    w.put_u16(s.public_port);
    w.put_u8(s.protocol);
    w.put_u8(s.kind);
    w.put_u16(s.entry_pop);
    w.put_u16(s.via_pop);
    w.put_u8(s.value_18);
    w.put_u8(0);
    w.put_u32(s.value_20_us);
    w.put_u32(s.value_24);
    w.put_u16(s.value_28);
    w.put_u16(s.value_30);
    w.put_u32(s.value_32);
    w.put_u32(s.value_36);
    w.put_u32(s.value_40);
    w.put_u16(s.value_44);
    return {};
}

}  // namespace veskaloom::proto
