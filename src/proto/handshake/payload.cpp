/*
 * Writes and parses the payloads of a handshake's initiation and reply, each a run of items made
 * of a type byte, a 16-bit length and a value. Parsing starts with Items::split, which indexes the
 * values by type, so the parsers accept items in any order and ignore types they do not know. The
 * initiation is padded to a fixed size. A reply takes one of two forms, told apart by its status
 * item: zero brings the session settings, and any other value is a refusal.
 */
#include "proto/handshake/payload.hpp"

#include <algorithm>
#include <cassert>

#include "base/utf8.hpp"
#include "proto/tlv.hpp"
#include "proto/wire.hpp"

namespace veskaloom::handshake {

namespace {

using proto::DecodeError;
using proto::EncodeError;

constexpr u8 k_padding_item = 255;
constexpr std::size_t k_padding_threshold = 126;  // items above this get no padding
// Counts the items before the padding item's own 3-byte header, so 124 + 3 gives the final 127
// bytes.
constexpr std::size_t k_padding_target = 124;

namespace initiation_item {
constexpr u8 timestamp = 1;
constexpr u8 versions = 2;
constexpr u8 name = 3;
constexpr u8 role = 4;
constexpr u8 epoch = 5;
constexpr u8 reserved = 6;
}  // namespace initiation_item

namespace reply_item {
constexpr u8 status = 1;
constexpr u8 session_id = 2;
constexpr u8 mac_key = 3;
constexpr u8 envelope_version = 4;
constexpr u8 timing = 5;
constexpr u8 reflexive = 6;
constexpr u8 session_info_id = 7;
constexpr u8 default_mtu = 8;
constexpr u8 pop_versions = 9;
}  // namespace reply_item

// Five 32-bit values.
constexpr std::size_t k_timing_len = 20;
// A 4-byte IPv4 address, then a 2-byte port.
constexpr std::size_t k_reflexive_len = 6;

const DecodeError k_value_too_short = DecodeError::invalid_field("TLV value too short");

// The longest prefix of at most `limit` bytes that does not end inside a UTF-8 sequence.
std::string_view cut_at_character(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return text;
    // text[cut] is the first byte left out. While it is a continuation byte the cut would split a
    // character, so it moves back: with limit 64 and a two-byte character at bytes 63 and 64, the
    // cut ends at 63.
    std::size_t cut = limit;
    while (cut > 0 && (static_cast<u8>(text[cut]) & 0xC0) == 0x80) --cut;
    return text.substr(0, cut);
}

// The items of one payload by type, after the framing and duplicate checks; padding is skipped.
class Items {
public:
    static Outcome<Items, DecodeError> split(ByteView payload) {
        Items items;
        proto::TlvReader reader(payload);
        proto::TlvTypesSeen seen;
        while (!reader.at_end()) {
            const proto::TlvItem item = VK_TRY(reader.next());
            // Skipped before the duplicate check, so a payload may hold several padding items.
            if (item.type == k_padding_item) continue;
            if (!seen.insert(item.type)) return DecodeError::duplicate_field_tag(item.type);
            // Stores a view, not a copy, so the payload must outlive the Items made from it.
            items.values_[item.type] = item.value;
        }
        return items;
    }

    // An empty optional means the item was absent; an item of length zero gives a view of size 0
    // instead.
    const std::optional<ByteView>& operator[](u8 type) const { return values_[type]; }

    // A required item of at least `length` bytes.
    Outcome<ByteView, DecodeError> required(u8 type, std::size_t length) const {
        if (!values_[type]) return DecodeError::missing_required_field_tag(type);
        if (values_[type]->size() < length) return k_value_too_short;
        return *values_[type];
    }

private:
    // One slot for each value a type byte can take, so indexing with a u8 cannot run out of range.
    std::array<std::optional<ByteView>, 256> values_{};
};

}  // namespace

// Each silence time must be strictly longer than its interval: an interval of 1000 needs a silence
// of at least 1001. This also forces both silence times to be non-zero.
bool KeepaliveTiming::valid() const {
    return active_interval_ms > 0 && active_silence_ms > active_interval_ms && standby_interval_ms > 0 &&
           standby_silence_ms > standby_interval_ms && fifth_ms > 0;
}

// Keeps the raw status in each case, so a code without a kind of its own can be written back
// unchanged by status_byte(). Zero means acceptance, and parse_reply_payload handles it before
// calling this.
Refusal Refusal::from_status(u8 status, proto::VersionSet pop_versions) {
    switch (status) {
        case 1: return {Kind::unknown_agent, {}, status};
        case 2: return {Kind::suspended, {}, status};
        case 3: return {Kind::unsupported_version, pop_versions, status};
        case 4: return {Kind::draining, {}, status};
        default: return {Kind::other, {}, status};
    }
}

// The kind decides, and the stored status matters only for `other`, so the two fields need not
// agree for the known kinds.
u8 Refusal::status_byte() const {
    switch (kind) {
        case Kind::unknown_agent: return 1;
        case Kind::suspended: return 2;
        case Kind::unsupported_version: return 3;
        case Kind::draining: return 4;
        case Kind::other: return status;
    }
    // Reached only if `kind` holds a value outside its enumeration.
    return status;
}

std::string Refusal::debug_text() const {
    switch (kind) {
        case Kind::unknown_agent: return "UnknownAgent";
        case Kind::suspended: return "Suspended";
        case Kind::unsupported_version:
            return "UnsupportedVersion { pop_versions: " + pop_versions.debug_text() + " }";
        case Kind::draining: return "Draining";
        case Kind::other: return "Other(" + std::to_string(status) + ")";
    }
    return "Other(" + std::to_string(status) + ")";
}

InitiationPayloadBytes write_initiation_payload(const InitiationPayload& payload) {
    InitiationPayloadBytes out{};
    proto::wire::Writer writer(out);
    // Writes just the header; the caller must follow it with exactly `length` bytes, or the reader
    // will lose its place in the items after it.
    auto item = [&](u8 type, std::size_t length) {
        writer.put_u8(type);
        writer.put_u16(static_cast<u16>(length));
    };
    // Cut here because parse_initiation_payload refuses a longer name, and cut between characters
    // because it also refuses invalid UTF-8.
    const std::string_view name = cut_at_character(payload.name, k_max_agent_name);
    item(initiation_item::timestamp, payload.timestamp.size());
    writer.put_bytes(payload.timestamp);
    item(initiation_item::versions, 4);
    writer.put_u32(payload.versions.bits);
    item(initiation_item::name, name.size());
    writer.put_bytes(as_bytes(name));
    item(initiation_item::role, 1);
    writer.put_u8(payload.role);
    item(initiation_item::epoch, 8);
    writer.put_u64(payload.link_epoch);
    item(initiation_item::reserved, 4);
    writer.put_u32(payload.reserved);
    // Padding brings a short payload up to 127 bytes. With the name cut to 64 bytes the items
    // total at most 111, so the agent's payload always takes it and is always 127 bytes.
    const std::size_t items = writer.written();
    if (items <= k_padding_threshold) {
        // With a 64-byte name the items take 111 bytes and the padding 13, so 111 + 3 + 13 = 127;
        // with an empty name it is 47 + 3 + 77. Item totals from 124 to 126 would get an empty
        // padding item.
        const std::size_t padding = items < k_padding_target ? k_padding_target - items : 0;
        item(k_padding_item, padding);
        writer.put_zeros(padding);
    }
    assert(writer.written() == out.size());
    return out;
}

Outcome<InitiationPayload, DecodeError> parse_initiation_payload(ByteView bytes) {
    // Framing and duplicate errors are found here, before any field is looked at, so they win over
    // a missing or short item.
    const Items items = VK_TRY(Items::split(bytes));
    InitiationPayload payload;

    const ByteView timestamp = VK_TRY(items.required(initiation_item::timestamp, payload.timestamp.size()));
    std::copy_n(timestamp.begin(), payload.timestamp.size(), payload.timestamp.begin());

    const ByteView versions = VK_TRY(items.required(initiation_item::versions, 4));
    payload.versions.bits = load_be32(versions.data());

    // The minimum of 0 means the item must be present but the name may be empty.
    const ByteView name = VK_TRY(items.required(initiation_item::name, 0));
    // The limit counts bytes, not characters.
    if (name.size() > k_max_agent_name) return DecodeError::invalid_field("agent name too long");
    if (!is_valid_utf8(as_text(name))) return DecodeError::invalid_utf8();
    payload.name = std::string(as_text(name));

    const ByteView role = VK_TRY(items.required(initiation_item::role, 1));
    payload.role = role[0];

    const ByteView epoch = VK_TRY(items.required(initiation_item::epoch, 8));
    payload.link_epoch = load_be64(epoch.data());

    // The one optional item: when absent the field keeps its default, but when present and short
    // it is an error.
    if (const auto& reserved = items[initiation_item::reserved]) {
        if (reserved->size() < 4) return k_value_too_short;
        payload.reserved = load_be32(reserved->data());
    }
    return payload;
}

Outcome<std::size_t, EncodeError> write_reply_payload(const HandshakeReply& reply, MutableByteView out) {
    // The largest reply: status, then items 2 to 8 at their fixed sizes.
    constexpr std::size_t k_max_reply_payload =
        4 + (3 + 8) + (3 + 16) + (3 + 1) + (3 + k_timing_len) + (3 + k_reflexive_len) + (3 + 8) + (3 + 2);
    // The sum is 4 + 11 + 19 + 4 + 23 + 9 + 11 + 5 = 86 bytes. It is demanded even for a refusal,
    // which takes 4 or 11, so the writes below need no checks of their own.
    if (out.size() < k_max_reply_payload) return EncodeError::buffer_too_small(k_max_reply_payload);
    proto::wire::Writer writer(out);
    auto item = [&](u8 type, std::size_t length) {
        writer.put_u8(type);
        writer.put_u16(static_cast<u16>(length));
    };
    if (const auto* refusal = std::get_if<Refusal>(&reply)) {
        item(reply_item::status, 1);
        writer.put_u8(refusal->status_byte());
        // Written only for this kind, because parse_reply_payload looks at the item only when the
        // status is 3.
        if (refusal->kind == Refusal::Kind::unsupported_version) {
            item(reply_item::pop_versions, 4);
            writer.put_u32(refusal->pop_versions.bits);
        }
        return writer.written();
    }
    const auto& session = std::get<AcceptedSession>(reply);
    item(reply_item::status, 1);
    writer.put_u8(0);
    item(reply_item::session_id, 8);
    writer.put_u64(session.session_id);
    item(reply_item::mac_key, session.mac_key.size());
    writer.put_bytes(session.mac_key.view());
    item(reply_item::envelope_version, 1);
    writer.put_u8(session.envelope_version);
    item(reply_item::timing, k_timing_len);
    // The order is part of the format and must match the reads in parse_reply_payload.
    for (u32 value :
         {session.timing.active_interval_ms, session.timing.active_silence_ms,
          session.timing.standby_interval_ms, session.timing.standby_silence_ms, session.timing.fifth_ms})
        writer.put_u32(value);
    if (session.reflexive) {
        item(reply_item::reflexive, k_reflexive_len);
        writer.put_ipv4(session.reflexive->address);
        writer.put_u16(session.reflexive->port);
    }
    item(reply_item::session_info_id, 8);
    writer.put_u64(session.session_info_id);
    item(reply_item::default_mtu, 2);
    writer.put_u16(session.default_mtu);
    return writer.written();
}

Outcome<HandshakeReply, DecodeError> parse_reply_payload(ByteView bytes) {
    const Items items = VK_TRY(Items::split(bytes));

    const ByteView status = VK_TRY(items.required(reply_item::status, 1));
    // A refusal ends the parse here, so session items that came with it are ignored.
    if (const u8 code = status[0]; code != 0) {
        proto::VersionSet pop_versions;
        if (code == 3) {
            if (const auto& versions = items[reply_item::pop_versions]) {
                if (versions->size() < 4) return k_value_too_short;
                // Bit 0 is cleared whatever the peer sent: 0x07 becomes 0x06. If the item is
                // missing, the set keeps its default value.
                pop_versions.bits = load_be32(versions->data()) & ~u32{1};
            }
        }
        return HandshakeReply(Refusal::from_status(code, pop_versions));
    }

    AcceptedSession session;
    const ByteView session_id = VK_TRY(items.required(reply_item::session_id, 8));
    session.session_id = load_be64(session_id.data());
    if (session.session_id == 0) return DecodeError::invalid_field("session id zero");

    const ByteView mac_key = VK_TRY(items.required(reply_item::mac_key, session.mac_key.size()));
    std::copy_n(mac_key.begin(), session.mac_key.size(), session.mac_key.data());

    // The optional items share one pattern: absent keeps the session's default, while present but
    // short fails the whole reply.
    if (const auto& timing = items[reply_item::timing]) {
        if (timing->size() < k_timing_len) return DecodeError::truncated();
        proto::wire::Reader reader(*timing);
        // Braces evaluate their elements from left to right, so the reads follow the wire order.
        // Ordinary function arguments would give no such guarantee.
        session.timing = {reader.take_u32(), reader.take_u32(), reader.take_u32(), reader.take_u32(),
                          reader.take_u32()};
        if (!session.timing.valid()) return DecodeError::invalid_field("keepalive timing");
    }
    if (const auto& reflexive = items[reply_item::reflexive]) {
        if (reflexive->size() < k_reflexive_len) return DecodeError::truncated();
        session.reflexive =
            ReflexiveAddress{Ipv4Address::from_bytes(reflexive->data()), load_be16(reflexive->data() + 4)};
    }
    if (const auto& mtu = items[reply_item::default_mtu]) {
        if (mtu->size() < 2) return k_value_too_short;
        session.default_mtu = load_be16(mtu->data());
        // Both limits are themselves allowed.
        if (session.default_mtu < k_min_default_mtu || session.default_mtu > k_max_default_mtu)
            return DecodeError::invalid_field("mtu_default");
    }
    // Checked after the optional items above, so a reply with bad timing and no envelope version
    // reports the timing.
    const ByteView version = VK_TRY(items.required(reply_item::envelope_version, 1));
    session.envelope_version = version[0];

    if (const auto& info_id = items[reply_item::session_info_id]) {
        if (info_id->size() < 8) return k_value_too_short;
        session.session_info_id = load_be64(info_id->data());
    }
    return HandshakeReply(std::move(session));
}

}  // namespace veskaloom::handshake
