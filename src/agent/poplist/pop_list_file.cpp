/*
 * Turns list bytes into a LoadedPopList by one of two routes, which decode_pop_list picks from the
 * first byte that is not white space. Signed data goes to the shared split and verify functions.
 * JSON passes two stages: the readers built on Members check shape and types and copy the values
 * into plain structs, then decode_unsigned applies the list's own rules and builds the entries.
 * Failures come back as messages naming the label or path concerned.
 */
#include "agent/poplist/pop_list_file.hpp"

#include <algorithm>
#include <limits>
#include <map>

#include "base/key_text.hpp"
#include "base/utf8.hpp"
#include "json/input.hpp"
#include "platform/files.hpp"

namespace veskaloom::poplist {

namespace {

using nlohmann::json;

// Longer names and regions in the unsigned form are cut to this many characters.
constexpr std::size_t unsigned_text_limit = 64;

// The order in these two arrays is part of the format, because a record written as an array is
// matched by position: `[7, []]` is serial 7 with no pops. Moving or inserting a name changes how
// such files are read.
constexpr std::string_view file_fields[] = {"serial", "pops"};
constexpr std::string_view pop_fields[] = {"id", "name", "addr", "port", "key", "state", "region", "site"};

std::string backquoted(std::string_view name) { return "`" + std::string(name) + "`"; }

Error json_error(std::string message) { return Error(std::move(message), ErrorKind::invalid_data); }

// The members of a record given as an object, or as an array of its values in field order. A
// null member counts as absent.
class Members {
public:
    // The result holds pointers into `value` and names out of `fields`, so both must outlive it.
    // Keys are stored as the views in `fields`, not as the object's own key strings.
    static Result<Members> of(const json& value, std::span<const std::string_view> fields,
                              std::string_view record) {
        Members members;
        if (value.is_object()) {
            for (const auto& [key, member] : value.items()) {
                const auto field = std::find(fields.begin(), fields.end(), key);
                if (field == fields.end()) return json_error("unknown field " + backquoted(key));
                if (!member.is_null()) members.values_[*field] = &member;
            }
        } else if (value.is_array()) {
            // Only a surplus is refused here. A shorter array leaves its last fields absent, and
            // required() reports those that were needed.
            if (value.size() > fields.size())
                return json_error("invalid length " + std::to_string(value.size()) + ", expected " +
                                  std::string(record) + " with " + std::to_string(fields.size()) +
                                  " elements");
            for (std::size_t i = 0; i < value.size(); ++i) {
                if (!value[i].is_null()) members.values_[fields[i]] = &value[i];
            }
        } else {
            return json_error("invalid type: " + std::string(value.type_name()) + ", expected " +
                              std::string(record));
        }
        return members;
    }

    const json* optional(std::string_view field) const {
        const auto found = values_.find(field);
        return found == values_.end() ? nullptr : found->second;
    }
    Result<const json*> required(std::string_view field) const {
        if (const json* value = optional(field)) return value;
        return json_error("missing field " + backquoted(field));
    }

private:
    // Borrowed pointers, never null: null members are left out when the map is filled, so a lookup
    // that finds nothing is the one sign of absence.
    std::map<std::string_view, const json*> values_;
};

Error wrong_type(std::string_view field, std::string_view expected) {
    return json_error("invalid type for field " + backquoted(field) + ", expected " + std::string(expected));
}

// The range is checked on the full 64-bit number before narrowing. For a u16, 65535 passes and
// 65536 is refused, where the cast alone would turn it into 0. Negative and fractional numbers
// already fail the first test.
template <typename U>
Result<U> unsigned_member(const json& value, std::string_view field, std::string_view expected) {
    if (!value.is_number_unsigned()) return wrong_type(field, expected);
    const u64 number = value.get<u64>();
    if (number > std::numeric_limits<U>::max()) return wrong_type(field, expected);
    return static_cast<U>(number);
}

Result<std::string> string_member(const json& value, std::string_view field) {
    if (!value.is_string()) return wrong_type(field, "a string");
    return value.get<std::string>();
}

// Absent and null both give an empty string, but a value of another type is still an error.
Result<std::string> optional_string(const Members& members, std::string_view field) {
    const json* value = members.optional(field);
    if (value == nullptr) return std::string();
    return string_member(*value, field);
}

template <typename U>
Result<U> required_unsigned(const Members& members, std::string_view field, std::string_view expected) {
    const json* value = VK_TRY(members.required(field));
    return unsigned_member<U>(*value, field, expected);
}

Result<std::string> required_string(const Members& members, std::string_view field) {
    const json* value = VK_TRY(members.required(field));
    return string_member(*value, field);
}

// An unsigned pop as the JSON reader takes it, before the list's own checks.
struct UnsignedPop {
    u16 id = 0;
    std::string name;
    Ipv4Address addr;
    std::optional<u16> port;
    std::string key;
    std::optional<std::string> state;
    std::string region;
    std::string site;
};

// Checks types and the address syntax only. The id range, the key text and the state name are left
// as read for decode_unsigned, whose messages can then name the PoP by its id instead of its
// position.
Result<UnsignedPop> read_unsigned_pop(const json& value) {
    const Members members = VK_TRY(Members::of(value, pop_fields, "struct UnsignedPop"));
    UnsignedPop pop;
    pop.id = VK_TRY(required_unsigned<u16>(members, "id", "u16"));
    pop.name = VK_TRY(optional_string(members, "name"));
    const std::string addr = VK_TRY(required_string(members, "addr"));
    const std::optional<Ipv4Address> address = Ipv4Address::parse(addr);
    if (!address) return json_error("invalid IPv4 address " + backquoted(addr) + " in field `addr`");
    pop.addr = *address;
    if (const json* port = members.optional("port"))
        pop.port = VK_TRY(unsigned_member<u16>(*port, "port", "u16"));
    pop.key = VK_TRY(required_string(members, "key"));
    if (const json* state = members.optional("state")) pop.state = VK_TRY(string_member(*state, "state"));
    pop.region = VK_TRY(optional_string(members, "region"));
    pop.site = VK_TRY(optional_string(members, "site"));
    return pop;
}

struct UnsignedFile {
    u64 serial = 0;
    std::vector<UnsignedPop> pops;
};

// `document` lives only for this call, and Members points into it. The values are therefore copied
// into the returned struct.
Result<UnsignedFile> read_unsigned_file(std::string_view text) {
    const json document = VK_TRY(veskaloom::json::parse_value(text));
    const Members members = VK_TRY(Members::of(document, file_fields, "struct UnsignedFile"));
    UnsignedFile file;
    file.serial = VK_TRY(required_unsigned<u64>(members, "serial", "u64"));
    const json& pops = *VK_TRY(members.required("pops"));
    if (!pops.is_array()) return wrong_type("pops", "a sequence");
    // Caps the room set aside up front, not the number read: an array of 5000 reserves 1025 places
    // and is still read in full. The one place above the limit leaves room for a list that is just
    // too long, which decode_unsigned refuses by its count.
    file.pops.reserve(std::min(pops.size(), unsigned_pop_limit + 1));
    for (std::size_t i = 0; i < pops.size(); ++i) {
        Result<UnsignedPop> pop = read_unsigned_pop(pops[i]);
        // The number is the position in the array, counted from 0, since a pop that failed to read
        // may have no usable id.
        if (!pop) return std::move(pop.error().context("pop " + std::to_string(i)));
        file.pops.push_back(std::move(*pop));
    }
    return file;
}

// No state, or a null one, means active. The names are matched exactly, so "Active" gives nullopt,
// as does an empty string.
std::optional<PopState> state_from_name(const std::optional<std::string>& name) {
    if (!name || *name == "active") return PopState::active;
    if (*name == "draining") return PopState::draining;
    if (*name == "retired") return PopState::retired;
    return std::nullopt;
}

Error list_error(std::string_view label, std::string message) {
    return Error(std::string(label) + message, ErrorKind::invalid_data);
}

// Applies the limits in list order and stops at the first pop that breaks one, so no partly built
// list is returned. `signed_list` stays unset, which marks the result as unsigned.
Result<LoadedPopList> decode_unsigned(std::string_view text, std::string_view label) {
    Result<UnsignedFile> file = read_unsigned_file(text);
    if (!file)
        return std::move(file.error().context(std::string(label) + ": not a valid PoP list JSON file"));
    if (file->pops.size() > unsigned_pop_limit) return list_error(label, ": too many PoPs");

    LoadedPopList loaded;
    loaded.source = label;
    loaded.list.serial = file->serial;
    loaded.list.entries.reserve(file->pops.size());
    for (const UnsignedPop& pop : file->pops) {
        const std::string id = std::to_string(pop.id);
        if (pop.id < 1 || pop.id > unsigned_max_pop_id)
            return list_error(
                label, ": PoP id " + id + " is out of range (1-" + std::to_string(unsigned_max_pop_id) + ")");
        const std::optional<Key32> key = decode_key_base64(pop.key);
        if (!key) return list_error(label, ": PoP " + id + " key is not base64 of 32 bytes");
        const std::optional<PopState> state = state_from_name(pop.state);
        // A missing name counts as active, so there is always a text to show here. Dumping it as
        // JSON puts it in quotes and escapes control characters in the message.
        if (!state) return list_error(label, ": PoP " + id + " has unknown state " + json(*pop.state).dump());
        // Port 0 is treated like a missing port: the id gets no entry in `ports`, so a reader of
        // the map must expect ids that are not there.
        if (pop.port && *pop.port != 0) loaded.ports[pop.id] = *pop.port;

        PopEntry& entry = loaded.list.entries.emplace_back();
        entry.id = pop.id;
        entry.state = *state;
        entry.key = *key;
        // The cut counts characters, not bytes, so a multi-byte character is not split. An
        // overlong name or region is shortened without an error, while `site` below is kept whole.
        entry.name = std::string(first_characters(pop.name, unsigned_text_limit));
        entry.region = std::string(first_characters(pop.region, unsigned_text_limit));
        entry.site = pop.site;
        // This form carries one address per PoP, which as the first in `ipv4` becomes the link
        // endpoint.
        entry.ipv4.push_back(pop.addr);
    }
    return loaded;
}

bool is_ascii_space(u8 c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

}  // namespace

// The too-large error is replaced by a message of its own, while other errors keep their cause and
// gain the path in front.
Result<ByteBuffer> read_pop_list_file(const std::filesystem::path& path) {
    Result<ByteBuffer> bytes = platform::read_file_capped(path, pop_list_file_cap);
    if (bytes) return bytes;
    if (bytes.error().kind() == ErrorKind::too_large)
        return Error("PoP list " + path.string() + " is too large", ErrorKind::too_large);
    return std::move(bytes.error().context("cannot read PoP list " + path.string()));
}

Result<LoadedPopList> decode_pop_list(ByteView data, std::string_view label,
                                      std::span<const Ed25519PublicKey> trusted_keys, bool allow_unsigned) {
    // A brace settles the form, since neither "GSPL" nor Base64 text can begin with one. Empty or
    // all-blank data has no such byte and takes the signed route.
    const auto first = std::find_if_not(data.begin(), data.end(), is_ascii_space);
    if (first != data.end() && *first == '{') {
        if (!allow_unsigned)
            return list_error(label,
                              " is an unsigned PoP list. It is accepted only for testing, "
                              "with --insecure-pop-list");
        return decode_unsigned(as_text(data), label);
    }
    // Checked before the list is read, so a missing configuration gets its own message and does
    // not look like a bad signature.
    if (trusted_keys.empty())
        return list_error(label,
                          " is a signed PoP list but no PoP list key is configured. Add one "
                          "with --pop-list-key or [poplist] trusted_keys");

    Outcome<SignedPopList, PopListError> split = read_signed_pop_list(data);
    if (!split) return list_error(label, ": " + split.error().text());
    // No serial is compared on this path, so an older list with a valid signature loads. The
    // refresh uses load_pop_list, which does compare it.
    Outcome<PopList, PopListError> list = verify_pop_list(*split, trusted_keys);
    if (!list) return list_error(label, ": " + list.error().text());
    // `split` is moved from only now, because the verification above still reads it.
    return LoadedPopList{std::move(*list), std::string(label), std::move(*split), {}};
}

}  // namespace veskaloom::poplist
