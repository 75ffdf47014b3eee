/*
 * Converts a boost status to JSON text and back. Writing builds ordered objects, so keys appear in
 * the order they are assigned. Reading parses the text, picks each record's fields out by position
 * in a key list, and hands each one to a reader for its type. The first error stops the read and
 * is returned, so the caller gets a complete status or none. Optional values are written as null,
 * and reading treats null and a missing key alike for them.
 */
#include "agent/views/boost_status.hpp"

#include <array>
#include <limits>

#include "base/json.hpp"

namespace veskaloom::views {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Indexed by the numeric value of BoostState in both directions, so the order here must match the
// enumerators. The text of the unknown variant error repeats these names and has to change with
// them.
constexpr std::array<std::string_view, 4> k_state_names = {"off", "waiting", "on", "failed"};

// What a value is, as the read errors name it.
std::string kind_of(const json& value) {
    switch (value.type()) {
        case json::value_t::null: return "null";
        case json::value_t::boolean: return "boolean `" + value.dump() + "`";
        case json::value_t::number_integer:
        case json::value_t::number_unsigned: return "integer `" + value.dump() + "`";
        case json::value_t::number_float: return "floating point `" + value.dump() + "`";
        case json::value_t::string:
            // Without the replace handler, dump throws on a string that is not valid UTF-8, and
            // building an error message would itself fail.
            return "string " + value.dump(-1, ' ', false, json::error_handler_t::replace);
        case json::value_t::array: return "sequence";
        // Objects end up here.
        default: return "map";
    }
}

Error invalid_type(const json& value, std::string_view expected) {
    return Error("invalid type: " + kind_of(value) + ", expected " + std::string(expected),
                 ErrorKind::invalid_data);
}

// The values of a record's fields, by position in `keys`; null pointers for missing keys. A
// record is an object, or an array of exactly its values in key order.
template <std::size_t N>
Result<std::array<const json*, N>> record_fields(const json& value,
                                                 const std::array<std::string_view, N>& keys,
                                                 std::string_view record) {
    // The braces set every pointer to null, which is how a missing key is told apart later. The
    // pointers that get filled in point into `value`, so it must outlive them.
    std::array<const json*, N> fields{};
    if (value.is_object()) {
        // Lookup goes by wanted key, so other keys in the object are passed over.
        for (std::size_t i = 0; i < N; ++i) {
            auto found = value.find(std::string(keys[i]));
            if (found != value.end()) fields[i] = &*found;
        }
        return fields;
    }
    if (value.is_array()) {
        // The array form cannot leave out optional values. For a Place, `["Oslo", 12]` gives the
        // name and the ping, and `["Oslo", null]` gives no ping, but `["Oslo"]` fails with
        // "invalid length 1, expected struct Place with 2 elements".
        if (value.size() != N)
            return Error("invalid length " + std::to_string(value.size()) + ", expected " +
                             std::string(record) + " with " + std::to_string(N) + " elements",
                         ErrorKind::invalid_data);
        for (std::size_t i = 0; i < N; ++i) fields[i] = &value[i];
        return fields;
    }
    return invalid_type(value, record);
}

// Rejects only a missing key. An explicit null passes and is left to the field's own reader, so a
// null name fails there as "invalid type: null, expected a string".
Result<const json*> required(const json* value, std::string_view key) {
    if (value == nullptr) return Error("missing field `" + std::string(key) + "`", ErrorKind::invalid_data);
    return value;
}

bool absent(const json* value) { return value == nullptr || value->is_null(); }

Result<std::optional<std::string>> read_optional_text(const json* value) {
    if (absent(value)) return std::optional<std::string>();
    if (!value->is_string()) return invalid_type(*value, "a string");
    return std::optional<std::string>(value->get<std::string>());
}

// Tells a wrong value from a wrong type. With the u32 limit, 4294967295 is accepted, -1 and
// 4294967296 give "invalid value", and 1.5 or a string gives "invalid type".
Result<u64> read_unsigned(const json& value, u64 max, std::string_view expected) {
    if (value.is_number_unsigned() && value.get<u64>() <= max) return value.get<u64>();
    // This is also true for unsigned numbers, so values above `max` land here together with
    // negative ones.
    if (value.is_number_integer())
        return Error("invalid value: " + kind_of(value) + ", expected " + std::string(expected),
                     ErrorKind::invalid_data);
    return invalid_type(value, expected);
}

Result<std::optional<u32>> read_optional_u32(const json* value) {
    if (absent(value)) return std::optional<u32>();
    // The cast cannot lose anything, because read_unsigned has already refused values above the
    // u32 maximum.
    return std::optional<u32>(
        static_cast<u32>(VK_TRY(read_unsigned(*value, std::numeric_limits<u32>::max(), "u32"))));
}

Result<std::optional<double>> read_optional_number(const json* value) {
    if (absent(value)) return std::optional<double>();
    // Integers pass as well and are converted, so 12 reads as 12.0.
    if (!value->is_number()) return invalid_type(*value, "f64");
    return std::optional<double>(value->get<double>());
}

// An array whose elements are read by `read_element` (which also decides about null).
template <typename Container, typename ReadElement>
Result<Container> read_array(const json& value, ReadElement read_element) {
    if (!value.is_array()) return invalid_type(value, "a sequence");
    Container items;
    // The first element that fails ends the read, and the items gathered so far are dropped.
    for (const json& element : value) items.push_back(VK_TRY(read_element(element)));
    return items;
}

// Takes `"on"` or `{"on": null}`. An object with two keys, or with a value other than null, is an
// invalid type. The name must match exactly, so `"On"` is an unknown variant.
Result<BoostState> read_boost_state(const json& value) {
    std::string text;
    if (value.is_string()) {
        text = value.get<std::string>();
    } else if (value.is_object() && value.size() == 1 && value.begin().value().is_null()) {
        text = value.begin().key();  // the variant written as {"name": null}
    } else {
        return invalid_type(value, "enum BoostState");
    }
    if (auto state = parse_boost_state(text)) return *state;
    return Error("unknown variant `" + text + "`, expected one of `off`, `waiting`, `on`, `failed`",
                 ErrorKind::invalid_data);
}

// All four fields are required, though a list may be empty and its elements may be null.
Result<history::WayHistory> read_way_history(const json& value) {
    static constexpr std::array<std::string_view, 4> keys = {"step_s", "ping_ms", "down_bps", "up_bps"};
    auto fields = VK_TRY(record_fields(value, keys, "struct History"));
    const json* step = VK_TRY(required(fields[0], keys[0]));
    const json* ping = VK_TRY(required(fields[1], keys[1]));
    const json* down = VK_TRY(required(fields[2], keys[2]));
    const json* up = VK_TRY(required(fields[3], keys[3]));
    auto rate = [](const json& element) -> Result<std::optional<u64>> {
        // The engine writes null for a step without a reading.
        if (element.is_null()) return std::optional<u64>();
        return std::optional<u64>(VK_TRY(read_unsigned(element, std::numeric_limits<u64>::max(), "u64")));
    };
    // The reader for optional numbers takes a pointer, so a null element becomes an empty reading
    // instead of an error.
    auto round_trip = [](const json& element) { return read_optional_number(&element); };
    history::WayHistory history;
    // The limit is the int maximum, not the u32 one, so the cast to int stays in range.
    history.step_s = static_cast<int>(VK_TRY(read_unsigned(*step, std::numeric_limits<int>::max(), "u32")));
    history.ping_ms = VK_TRY(read_array<std::deque<std::optional<double>>>(*ping, round_trip));
    history.down_bps = VK_TRY(read_array<std::deque<std::optional<u64>>>(*down, rate));
    history.up_bps = VK_TRY(read_array<std::deque<std::optional<u64>>>(*up, rate));
    return history;
}

// In the object form only `history` has to be present; the other four may be missing or null.
Result<Way> read_way(const json& value) {
    static constexpr std::array<std::string_view, 5> keys = {"usual", "home", "between_ms", "host_ms",
                                                             "history"};
    auto fields = VK_TRY(record_fields(value, keys, "struct Way"));
    Way way;
    way.usual = VK_TRY(read_optional_text(fields[0]));
    way.home = VK_TRY(read_optional_text(fields[1]));
    way.between_ms = VK_TRY(read_optional_number(fields[2]));
    way.host_ms = VK_TRY(read_optional_number(fields[3]));
    const json* history = VK_TRY(required(fields[4], keys[4]));
    way.history = VK_TRY(read_way_history(*history));
    return way;
}

// Null or a missing key means no way. Anything else must be a full record, and an error inside it
// fails the whole status.
Result<std::optional<Way>> read_optional_way(const json* value) {
    if (absent(value)) return std::optional<Way>();
    return std::optional<Way>(VK_TRY(read_way(*value)));
}

Result<Place> read_place(const json& value) {
    static constexpr std::array<std::string_view, 2> keys = {"name", "ping_ms"};
    auto fields = VK_TRY(record_fields(value, keys, "struct Place"));
    const json& name = *VK_TRY(required(fields[0], keys[0]));
    if (!name.is_string()) return invalid_type(name, "a string");
    const std::optional<u32> ping_ms = VK_TRY(read_optional_u32(fields[1]));
    return Place{name.get<std::string>(), ping_ms};
}

Result<std::vector<Place>> read_places(const json* value) {
    // Only a missing key gives an empty list. An explicit null goes on to read_array, which
    // refuses it as not a sequence.
    if (value == nullptr) return std::vector<Place>();
    return read_array<std::vector<Place>>(*value, read_place);
}

// Absent values are written as null rather than left out, so the set of keys in the output stays
// the same.
ordered_json optional_json(const std::optional<std::string>& value) {
    return value ? ordered_json(*value) : ordered_json(nullptr);
}
template <typename T>
ordered_json optional_json(const std::optional<T>& value) {
    return value ? ordered_json(*value) : ordered_json(nullptr);
}

}  // namespace

// There is no range check, so `state` must be one of the four enumerators.
std::string_view boost_state_name(BoostState state) { return k_state_names[static_cast<std::size_t>(state)]; }

// Returns nothing for an unknown name and leaves the error text to the caller.
std::optional<BoostState> parse_boost_state(std::string_view name) {
    for (std::size_t i = 0; i < k_state_names.size(); ++i)
        if (k_state_names[i] == name) return static_cast<BoostState>(i);
    return std::nullopt;
}

void serialize_boost_state(ordered_json& object, std::string_view key, BoostState state) {
    object[std::string(key)] = boost_state_name(state);
}

ordered_json serialize_way(const Way& way) {
    ordered_json object;
    object["usual"] = optional_json(way.usual);
    object["home"] = optional_json(way.home);
    object["between_ms"] = optional_json(way.between_ms);
    object["host_ms"] = optional_json(way.host_ms);
    object["history"] = history::to_json(way.history);
    return object;
}

ordered_json serialize_place(const Place& place) {
    ordered_json object;
    object["name"] = place.name;
    object["ping_ms"] = optional_json(place.ping_ms);
    return object;
}

std::string serialize_boost_status(const BoostStatus& status) {
    ordered_json object;
    serialize_boost_state(object, "state", status.state);
    object["error"] = optional_json(status.error);
    object["location"] = optional_json(status.location);
    object["saved_ms"] = optional_json(status.saved_ms);
    object["way"] = status.way ? serialize_way(*status.way) : ordered_json(nullptr);
    // Set before the loop so that an empty list is written as `[]`; with push_back alone the key
    // would be missing.
    object["places"] = ordered_json::array();
    for (const Place& place : status.places) object["places"].push_back(serialize_place(place));
    // The replace handler puts U+FFFD in place of invalid UTF-8, where the default handler would
    // throw.
    return object.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

Result<BoostStatus> deserialize_boost_status(std::string_view text) {
    // Must stay alive until the last reader has run, since `fields` holds pointers into it.
    const json document = VK_TRY(parse_json(text));
    static constexpr std::array<std::string_view, 6> keys = {"state",    "error", "location",
                                                             "saved_ms", "way",   "places"};
    auto fields = VK_TRY(record_fields(document, keys, "struct Status"));
    BoostStatus status;
    const json* state = VK_TRY(required(fields[0], keys[0]));
    status.state = VK_TRY(read_boost_state(*state));
    status.error = VK_TRY(read_optional_text(fields[1]));
    status.location = VK_TRY(read_optional_text(fields[2]));
    status.saved_ms = VK_TRY(read_optional_u32(fields[3]));
    status.way = VK_TRY(read_optional_way(fields[4]));
    status.places = VK_TRY(read_places(fields[5]));
    return status;
}

}  // namespace veskaloom::views
