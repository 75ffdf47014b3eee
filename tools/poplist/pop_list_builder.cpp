/*
 * Builds PoP lists in two forms: a binary body that is then signed, and an unsigned JSON text. For
 * the binary form, each entry is encoded into its own buffer, the buffers are joined behind a
 * header with length prefixes, and the finished body is signed as a last step. A value that does
 * not fit its length or count field ends the work with an error, so no shortened list comes out.
 * The JSON path shares none of the binary encoding and checks entries by its own, stricter rules.
 */
#include "pop_list_builder.hpp"

#include <sodium.h>

#include <cstring>
#include <nlohmann/json.hpp>

#include "agent/poplist/pop_list_file.hpp"

namespace veskaloom::poplist {

namespace {

Error too_long(std::string_view what) {
    return Error(std::string(what) + " does not fit the list format", ErrorKind::invalid_input);
}

// Append-only: nothing written is patched later, so a length must be known before its content goes
// in. This is why entries are encoded into separate buffers first.
class BodyWriter {
public:
    void put_u8(u8 v) { bytes_.push_back(v); }
    void put_u16(u16 v) {
        u8 b[2];
        store_be16(b, v);
        bytes(ByteView(b, 2));
    }
    void put_u32(u32 v) {
        u8 b[4];
        store_be32(b, v);
        bytes(ByteView(b, 4));
    }
    void put_u64(u64 v) {
        u8 b[8];
        store_be64(b, v);
        bytes(ByteView(b, 8));
    }
    void bytes(ByteView b) { bytes_.insert(bytes_.end(), b.begin(), b.end()); }
    Result<void> short_text(std::string_view text, std::string_view what) {
        // Must come before the cast: a 256-byte text would otherwise get length 0 and its bytes
        // would be read as the next fields. A text "fra" becomes the byte 3 and then three text
        // bytes.
        if (text.size() > 255) return too_long(what);
        put_u8(static_cast<u8>(text.size()));
        bytes(as_bytes(text));
        return {};
    }
    Result<void> count(std::size_t n, std::string_view what) {
        if (n > 255) return too_long(what);
        put_u8(static_cast<u8>(n));
        return {};
    }
    ByteBuffer take() { return std::move(bytes_); }

private:
    ByteBuffer bytes_;
};

u8 state_to_wire(PopState state) {
    switch (state) {
        case PopState::active: return 1;
        case PopState::draining: return 2;
        case PopState::retired: return 3;
        case PopState::unknown: break;
    }
    return 0;
}

const char* state_name(PopState state) {
    switch (state) {
        case PopState::active: return "active";
        case PopState::draining: return "draining";
        case PopState::retired: return "retired";
        case PopState::unknown: break;
    }
    return "unknown";
}

}  // namespace

Ed25519KeyPair ed25519_keypair_from_seed(const Ed25519Seed& seed) {
    // Only the 32-byte seed is kept in the pair; the longer libsodium secret key is derived from
    // it again for each signature.
    Ed25519KeyPair pair{seed, {}};
    SecretBytes<crypto_sign_SECRETKEYBYTES> secret;
    crypto_sign_seed_keypair(pair.public_key.data(), secret.data(), seed.data());
    return pair;
}

Ed25519Signature ed25519_sign(const Ed25519Seed& seed, ByteView message) {
    Ed25519PublicKey public_key{};
    SecretBytes<crypto_sign_SECRETKEYBYTES> secret;
    crypto_sign_seed_keypair(public_key.data(), secret.data(), seed.data());
    Ed25519Signature signature{};
    // The null pointer skips the length output, as a detached Ed25519 signature has a fixed size.
    crypto_sign_detached(signature.data(), nullptr, message.data(), message.size(), secret.data());
    return signature;
}

Result<ByteBuffer> encode_pop_entry(const PopEntry& entry) {
    BodyWriter out;
    out.put_u16(entry.id);
    out.put_u8(state_to_wire(entry.state));
    // No length is written before the key, so a reader has to know its size.
    out.bytes(entry.key);
    VK_TRY(out.short_text(entry.name, "name"));
    VK_TRY(out.short_text(entry.region, "region"));
    VK_TRY(out.short_text(entry.spare, "spare text"));
    VK_TRY(out.count(entry.ipv4.size(), "IPv4 list"));
    for (const auto& address : entry.ipv4) out.put_u32(address.to_u32());
    VK_TRY(out.count(entry.ipv6.size(), "IPv6 list"));
    for (const auto& address : entry.ipv6) out.bytes(address);
    VK_TRY(out.count(entry.routed.size(), "routed list"));
    for (const auto& routed : entry.routed) {
        out.put_u32(routed.value);
        out.put_u32(routed.address.to_u32());
    }
    // The site has no presence marker, so it must stay last: only the entry's length prefix tells
    // a reader whether bytes remain. A site "ab" adds three bytes, an empty one adds none.
    if (!entry.site.empty()) VK_TRY(out.short_text(entry.site, "site"));
    return out.take();
}

Result<ByteBuffer> assemble_pop_list_body(u64 serial, u64 second_header_value, ByteView note,
                                          std::span<const ByteBuffer> entries) {
    if (note.size() > 0xFFFF) return too_long("note");
    if (entries.size() > 0xFFFF) return too_long("entry list");
    BodyWriter out;
    out.bytes(as_bytes(pop_list_magic));
    out.put_u8(1);
    out.put_u64(serial);
    out.put_u64(second_header_value);
    out.put_u16(static_cast<u16>(note.size()));
    out.bytes(note);
    out.put_u16(static_cast<u16>(entries.size()));
    for (const ByteBuffer& entry : entries) {
        // Matters mainly for entries encoded by hand, since encode_pop_entry bounds its texts and
        // lists; a full routed list, for instance, takes 255 * 8 = 2040 bytes.
        if (entry.size() > 0xFFFF) return too_long("entry");
        out.put_u16(static_cast<u16>(entry.size()));
        out.bytes(entry);
    }
    return out.take();
}

Result<ByteBuffer> encode_pop_list_body(const PopList& list, ByteView note) {
    std::vector<ByteBuffer> entries;
    entries.reserve(list.entries.size());
    // The first entry that fails to encode fails the whole list.
    for (const PopEntry& entry : list.entries) entries.push_back(VK_TRY(encode_pop_entry(entry)));
    return assemble_pop_list_body(list.serial, list.second_header_value, note, entries);
}

SignedPopList sign_pop_list(ByteBuffer body, const Ed25519Seed& seed) {
    // Computed before the body is moved into the result, because signing still reads it.
    const Ed25519Signature signature = ed25519_sign(seed, pop_list_signed_message(body));
    return SignedPopList{std::move(body), signature};
}

Result<std::string> unsigned_pop_list_json(const PopList& list, const std::map<u16, u16>& ports) {
    // Starts as an explicit array so that a list without entries gives [] and not null. The
    // ordered type keeps keys in the order they are assigned below.
    nlohmann::ordered_json pops = nlohmann::ordered_json::array();
    for (const PopEntry& entry : list.entries) {
        const std::string id = std::to_string(entry.id);
        // What the agent's reader of this form refuses is refused here, not written.
        if (entry.id < 1 || entry.id > unsigned_max_pop_id)
            return Error(
                "PoP " + id + ": the JSON form holds ids 1 to " + std::to_string(unsigned_max_pop_id),
                ErrorKind::invalid_input);
        if (entry.state == PopState::unknown)
            return Error("PoP " + id + ": the JSON form has no unknown state", ErrorKind::invalid_input);
        // Also guards the front() call below, which is undefined on an empty list.
        if (entry.ipv4.empty()) return Error("PoP " + id + " has no IPv4 address", ErrorKind::invalid_input);
        nlohmann::ordered_json pop;
        pop["id"] = entry.id;
        pop["name"] = entry.name;
        pop["addr"] = entry.ipv4.front().to_string();
        // An entry without a port gets no "port" key at all, and ports for ids not in the list are
        // ignored.
        if (const auto port = ports.find(entry.id); port != ports.end()) pop["port"] = port->second;
        pop["key"] = to_base64(entry.key);
        pop["state"] = state_name(entry.state);
        pop["region"] = entry.region;
        pop["site"] = entry.site;
        pops.push_back(std::move(pop));
    }
    nlohmann::ordered_json file;
    file["serial"] = list.serial;
    file["pops"] = std::move(pops);
    // With the replace handler, invalid UTF-8 in a text becomes U+FFFD; the default handler would
    // throw.
    return file.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

}  // namespace veskaloom::poplist
