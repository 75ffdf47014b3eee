/*
 * Defines the JSON form of the boost status once, as record tables that serve both reading and
 * writing. The main record nests those for a way and a place, and a codec handles the state, which
 * is stored by name. One name table drives both directions of that mapping. The tables are
 * function-local statics, built on first use and then shared.
 */
#include "agent/state/boost_status.hpp"

#include <array>

namespace veskaloom::state {

namespace {

// Positions must match the enum's numbers, because one function indexes by the enum value and the
// other casts the index back. A new state needs its name at the same position.
constexpr std::array<std::string_view, 4> k_state_names = {"off", "waiting", "on", "failed"};

const json::Record<BoostStatus>& boost_status_record() {
    static const auto record =
        json::Record<BoostStatus>("Status")
            .required("state", &BoostStatus::state, BoostStateCodec())
            .nullable("error", &BoostStatus::error, json::string())
            .nullable("location", &BoostStatus::location, json::string())
            .nullable("saved_ms", &BoostStatus::saved_ms, json::unsigned_integer<u32>())
            .nullable("way", &BoostStatus::way, way_record())
            .defaulted("places", &BoostStatus::places, json::list_of(place_record()))
            .whole_arrays();
    return record;
}

}  // namespace

// The value must be one of the declared states, since it is used as an index without a range
// check.
std::string_view boost_state_name(BoostState state) { return k_state_names[static_cast<std::size_t>(state)]; }

std::optional<BoostState> parse_boost_state(std::string_view name) {
    // The match is exact, case included: "on" is found at index 2 and becomes BoostState::on,
    // while "On" finds nothing.
    for (std::size_t i = 0; i < k_state_names.size(); ++i)
        if (k_state_names[i] == name) return static_cast<BoostState>(i);
    return std::nullopt;
}

Result<void> BoostStateCodec::read(json::Reader& reader, BoostState& out) const {
    const json::Token& token = reader.next();
    std::string_view name;
    if (token.kind == json::TokenKind::string) {
        name = token.text;
    } else if (token.kind == json::TokenKind::begin_object && reader.peek().kind == json::TokenKind::key) {
        // The variant written as {"name": null}.
        name = reader.next().text;
        const json::Token& value = reader.next();
        // The closing brace must come right after the null, so an object with a second key is
        // refused.
        if (value.kind != json::TokenKind::null || reader.peek().kind != json::TokenKind::end_object)
            return reader.invalid_type(value, "unit variant");
        // Takes the closing brace, so that the reader stands after the whole value, just as it
        // does after a plain string.
        reader.next();
    } else {
        return reader.invalid_type(token, expected());
    }
    // Both spellings meet here, so an unknown name gets the same error, with the list of accepted
    // names, in either form. The output is left untouched on failure.
    const auto state = parse_boost_state(name);
    if (!state) {
        static const std::vector<std::string_view> names(k_state_names.begin(), k_state_names.end());
        return reader.unknown_variant(name, names);
    }
    out = *state;
    return {};
}

const json::Record<Way>& way_record() {
    static const auto record = json::Record<Way>("Way")
                                   .nullable("usual", &Way::usual, json::string())
                                   .nullable("home", &Way::home, json::string())
                                   .nullable("between_ms", &Way::between_ms, json::number())
                                   .nullable("host_ms", &Way::host_ms, json::number())
                                   .required("history", &Way::history, history::way_history_record());
    return record;
}

const json::Record<Place>& place_record() {
    static const auto record = json::Record<Place>("Place")
                                   .required("name", &Place::name, json::string())
                                   .nullable("ping_ms", &Place::ping_ms, json::unsigned_integer<u32>());
    return record;
}

std::string serialize_boost_status(const BoostStatus& status) {
    std::string text;
    json::write_text(boost_status_record(), status, text);
    return text;
}

Result<BoostStatus> deserialize_boost_status(std::string_view text) {
    return json::read_text(text, boost_status_record());
}

}  // namespace veskaloom::state
