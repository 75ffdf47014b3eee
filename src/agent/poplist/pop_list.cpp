/*
 * Turns a signed PoP list, raw or as base64 text, into checked entries. The input is split into a
 * body and a trailing signature, the signature is checked over a prefixed copy of the body, and
 * only then is the body parsed and its entries validated; load_pop_list can add a serial check at
 * the end. Lengths and counts read from the body are compared with the bytes left before they are
 * used. Faults in the bytes are DecodeErrors, which PopListError wraps beside signature and serial
 * failures.
 */
#include "agent/poplist/pop_list.hpp"

#include <algorithm>
#include <cstring>
#include <set>

#include "base/key_text.hpp"
#include "base/utf8.hpp"

namespace veskaloom::poplist {

namespace {

// A cursor over bytes whose reads fail, rather than run past the end, when too few remain.
class Reader {
public:
    explicit Reader(ByteView bytes) : rest_(bytes) {}

    bool at_end() const { return rest_.empty(); }

    // A failed take leaves the cursor where it was. A successful one returns a view, not a copy,
    // so the underlying bytes must outlive it.
    std::optional<ByteView> take(std::size_t n) {
        if (rest_.size() < n) return std::nullopt;
        ByteView taken = rest_.first(n);
        rest_ = rest_.subspan(n);
        return taken;
    }
    std::optional<u8> take_u8() {
        auto bytes = take(1);
        return bytes ? std::optional<u8>((*bytes)[0]) : std::nullopt;
    }

private:
    ByteView rest_;
};

using EntryOutcome = Outcome<void, DecodeError>;

EntryOutcome read_text(Reader& in, std::string& out) {
    const auto length = in.take_u8();
    // A missing length byte and a length beyond the remaining bytes both end as nullopt, so one
    // test reports either as truncated.
    const auto bytes = length ? in.take(*length) : std::nullopt;
    if (!bytes) return DecodeError::truncated();
    if (!is_valid_utf8(as_text(*bytes))) return DecodeError::invalid_utf8();
    out.assign(as_text(*bytes));
    return {};
}

// A u8 count, then that many items of `width` bytes, each handed to `add`.
template <typename Add>
EntryOutcome read_items(Reader& in, std::size_t width, Add&& add) {
    const auto count = in.take_u8();
    // All items are taken at once, so `add` is not called for a list that is cut short. The
    // largest case here, 255 items of 16 bytes, takes 4080 bytes.
    const auto items = count ? in.take(std::size_t{*count} * width) : std::nullopt;
    if (!items) return DecodeError::truncated();
    for (std::size_t i = 0; i < *count; ++i) add(items->data() + i * width);
    return {};
}

// A value not listed, 0 included, becomes unknown instead of an error, so one entry with such a
// state does not reject the whole list.
PopState state_from_wire(u8 state) {
    switch (state) {
        case 1: return PopState::active;
        case 2: return PopState::draining;
        case 3: return PopState::retired;
        default: return PopState::unknown;
    }
}

// One entry's L bytes (at least 35); bytes after the last field are ignored.
Outcome<PopEntry, DecodeError> parse_entry(ByteView bytes) {
    PopEntry entry;
    // The fixed part is the id in bytes 0 and 1, the state in byte 2 and the key in bytes 3 to 34,
    // which is why the caller must ensure 35 bytes.
    entry.id = load_be16(bytes.data());
    entry.state = state_from_wire(bytes[2]);
    std::memcpy(entry.key.data(), bytes.data() + 3, entry.key.size());

    Reader in(bytes.subspan(35));
    for (std::string* text : {&entry.name, &entry.region, &entry.spare}) {
        if (auto read = read_text(in, *text); !read) return read.error();
    }
    // The lists carry no offsets: where one starts is known only from where the one before ended,
    // so the first failure stops the rest.
    EntryOutcome read =
        read_items(in, 4, [&](const u8* p) { entry.ipv4.push_back(Ipv4Address::from_bytes(p)); });
    if (read)
        read = read_items(in, 16, [&](const u8* p) {
            std::array<u8, 16>& address = entry.ipv6.emplace_back();
            std::memcpy(address.data(), p, address.size());
        });
    if (read)
        read = read_items(in, 8, [&](const u8* p) {
            entry.routed.push_back(RoutedAddress{load_be32(p), Ipv4Address::from_bytes(p + 4)});
        });
    // The site is optional: an entry may end after the routed addresses, but once a byte follows,
    // a complete text is required.
    if (read && !in.at_end()) read = read_text(in, entry.site);
    if (!read) return read.error();
    return entry;
}

}  // namespace

// Signer and verifier must build this exact sequence; changing the prefix or the order makes
// existing signatures fail.
ByteBuffer pop_list_signed_message(ByteView body) {
    ByteBuffer message;
    message.reserve(signed_message_prefix.size() + body.size());
    const ByteView prefix = as_bytes(signed_message_prefix);
    message.insert(message.end(), prefix.begin(), prefix.end());
    message.insert(message.end(), body.begin(), body.end());
    return message;
}

std::string PopListError::text() const {
    switch (kind) {
        case Kind::signature: return "PoP list signature does not verify";
        case Kind::body: return "PoP list body: " + body_error.text();
        case Kind::not_newer:
            return "PoP list serial " + std::to_string(new_serial) + " is not newer than " +
                   std::to_string(current_serial);
    }
    return "PoP list signature does not verify";
}

Outcome<PopList, DecodeError> parse_pop_list(ByteView body) {
    // The size checks are staged so that magic and version are judged before the header is
    // complete: a 10-byte body with version 2 reports the version, not truncation.
    if (body.size() < 4) return DecodeError::truncated();
    if (as_text(body.first(4)) != pop_list_magic) return DecodeError::invalid_field("PoP list magic");
    if (body.size() == 4) return DecodeError::truncated();
    if (body[4] != 1) return DecodeError::unsupported_format_version(body[4]);
    if (body.size() < 23) return DecodeError::truncated();

    PopList list;
    // Big-endian header: the serial is at 5, the second value at 13, the note length at 21 and the
    // note from 23.
    list.serial = load_be64(body.data() + 5);
    list.second_header_value = load_be64(body.data() + 13);
    const std::size_t note_length = load_be16(body.data() + 21);
    // The extra 2 is the entry count behind the note: a 10-byte note puts it at 33, so the body
    // needs 35 bytes.
    if (23 + note_length + 2 > body.size()) return DecodeError::truncated();
    std::size_t at = 23 + note_length;  // the note is skipped unread
    const std::size_t count = load_be16(body.data() + at);
    at += 2;

    // The count is only a claim until the entries are read, so it does not decide the allocation
    // alone; the vector still grows past the cap when needed.
    list.entries.reserve(std::min(count, entry_reservation_cap));
    for (std::size_t i = 0; i < count; ++i) {
        // `at` never passes the end of the body, so this subtraction cannot wrap.
        if (body.size() - at < 2) return DecodeError::truncated();
        const std::size_t length = load_be16(body.data() + at);
        at += 2;
        if (body.size() - at < length || length < 35) return DecodeError::truncated();
        auto entry = parse_entry(body.subspan(at, length));
        if (!entry) return entry.error();
        list.entries.push_back(std::move(*entry));
        // Moves by the declared length, not by what parse_entry consumed, so extra bytes at the
        // end of an entry do not shift the next one.
        at += length;
    }
    if (auto valid = validate_pop_entries(list.entries); !valid) return valid.error();
    return list;
}

// Ids and keys must each be unique on their own, so either identifies at most one entry. An empty
// list passes.
Outcome<void, DecodeError> validate_pop_entries(std::span<const PopEntry> entries) {
    std::set<u16> ids;
    std::set<Ed25519PublicKey> keys;
    for (const PopEntry& entry : entries) {
        if (entry.id == 0) return DecodeError::invalid_field("PoP id zero");
        if (!ids.insert(entry.id).second) return DecodeError::invalid_field("duplicate PoP id");
        if (!keys.insert(entry.key).second) return DecodeError::invalid_field("duplicate PoP static key");
    }
    return {};
}

Outcome<SignedPopList, PopListError> split_pop_list_signature(ByteView raw) {
    constexpr std::size_t signature_size = std::tuple_size_v<Ed25519Signature>;
    // Exactly 64 bytes pass and give an empty body, which parse_pop_list refuses as truncated.
    if (raw.size() < signature_size) return PopListError::body(DecodeError::truncated());
    const std::size_t body_size = raw.size() - signature_size;
    SignedPopList list;
    list.body.assign(raw.begin(), raw.begin() + static_cast<std::ptrdiff_t>(body_size));
    std::memcpy(list.signature.data(), raw.data() + body_size, signature_size);
    return list;
}

Outcome<SignedPopList, PopListError> decode_signed_pop_list(std::string_view text) {
    Result<ByteBuffer> raw = from_base64(trim_white_space(text));
    if (!raw) return PopListError::body(DecodeError::invalid_field("base64"));
    return split_pop_list_signature(*raw);
}

Outcome<SignedPopList, PopListError> read_signed_pop_list(ByteView data) {
    // The leading magic tells the raw form from the base64 text.
    if (data.size() >= pop_list_magic.size() && as_text(data.first(pop_list_magic.size())) == pop_list_magic)
        return split_pop_list_signature(data);
    if (!is_valid_utf8(as_text(data))) return PopListError::signature();
    return decode_signed_pop_list(as_text(data));
}

std::string encode_signed_pop_list(const SignedPopList& list) {
    ByteBuffer raw = list.body;
    raw.insert(raw.end(), list.signature.begin(), list.signature.end());
    return to_base64(raw);
}

Outcome<PopList, PopListError> verify_pop_list(const SignedPopList& list,
                                               std::span<const Ed25519PublicKey> trusted_keys) {
    const ByteBuffer message = pop_list_signed_message(list.body);
    // One matching key is enough. With no keys any_of is false, so nothing verifies.
    const bool verified = std::any_of(trusted_keys.begin(), trusted_keys.end(), [&](const auto& key) {
        return ed25519_verify(key, message, list.signature);
    });
    if (!verified) return PopListError::signature();
    // Parsing comes after the signature check, so a body that is both unsigned and malformed is
    // reported as a signature failure.
    auto parsed = parse_pop_list(list.body);
    if (!parsed) return PopListError::body(parsed.error());
    return std::move(*parsed);
}

Outcome<PopList, PopListError> load_pop_list(const SignedPopList& list,
                                             std::span<const Ed25519PublicKey> trusted_keys,
                                             bool require_newer, u64 current_serial) {
    auto verified = verify_pop_list(list, trusted_keys);
    // An equal serial is refused too: with a current serial of 7, 8 passes and 7 does not.
    if (verified && require_newer && verified->serial <= current_serial)
        return PopListError::not_newer(verified->serial, current_serial);
    return verified;
}

Result<Ed25519PublicKey> parse_pop_list_key(std::string_view text) {
    const std::optional<Key32> key = decode_key_base64(text);
    // Decoding alone is not enough: a text of the right length that is no valid point is refused
    // here rather than failing at each later signature check.
    if (!key || !ed25519_is_valid_public_key(*key))
        return Error("not a base64 Ed25519 public key", ErrorKind::invalid_input);
    return *key;
}

Result<std::vector<Ed25519PublicKey>> parse_trusted_pop_list_keys(std::span<const std::string> texts) {
    std::vector<Ed25519PublicKey> keys;
    keys.reserve(texts.size());
    for (const std::string& text : texts) {
        Result<Ed25519PublicKey> key = parse_pop_list_key(text);
        // One bad key fails the whole set instead of being dropped, and the message quotes its
        // text to show which one it was.
        if (!key)
            return Error("PoP list key `" + std::string(trim_white_space(text)) +
                             "` is not a base64 Ed25519 public key",
                         ErrorKind::invalid_input);
        keys.push_back(*key);
    }
    return keys;
}

}  // namespace veskaloom::poplist
