/*
 * Maps TOML documents onto Profile and SchemaOnly by declaring which key fills which member and
 * through which parser. The records nest: the profile record uses the join record and an array of
 * port records, while enumerations, versions and durations go through small parsers that also know
 * how to write the value back. Each record is built on first use and then shared by later reads.
 * The schema-only record ignores unknown keys where the profile record refuses them, which is why
 * parse_profile runs the schema read first.
 */
#include "profiles/reader.hpp"

#include <fmt/format.h>

#include <utility>

#include "toml/record.hpp"

namespace veskaloom::profiles {

namespace {

// An enumeration read from its TOML names; a value that is not a string (a table included) is
// refused with the complaint that a string was wanted.
template <typename E>
class EnumParser {
public:
    using value_type = E;

    // The index sequence holds one number per TOML name, which lets make build the whole table by
    // pack expansion.
    explicit EnumParser(std::string type_name)
        : names_(make(std::move(type_name), std::make_index_sequence<EnumNames<E>::names.size()>())) {}

    toml::DecodeOutcome decode(const ::toml::node& node, E& out) const {
        if (!node.is_string()) return toml::problem_at(node, toml::invalid_type(node, expected()));
        return names_.decode(node, out);
    }
    std::string expected() const { return "a string"; }
    toml::Value encode(E value) const { return names_.encode(value); }

private:
    template <std::size_t... I>
    static toml::Enumeration<E> make(std::string type_name, std::index_sequence<I...>) {
        return toml::Enumeration<E>(std::move(type_name), {{EnumNames<E>::names[I], static_cast<E>(I)}...});
    }

    toml::Enumeration<E> names_;
};

// Writing rebuilds the text from the numbers, so leading zeros are not kept: "1.02.3" is read as
// 1, 2, 3 and written as "1.2.3".
auto version_text() {
    return toml::converted(
        toml::string(), [](const std::string& text) { return parse_version_text(text); },
        [](const ProfileVersion& v) { return fmt::format("{}.{}.{}", v.major, v.minor, v.patch); });
}

// Writing uses seconds whatever unit was read: "5m" becomes 300 and is written as "300s", which
// reads back to the same value.
auto duration_text() {
    return toml::converted(
        toml::string(), [](const std::string& text) { return parse_duration_text(text); },
        [](u64 seconds) { return fmt::format("{}s", seconds); });
}

// The static local is initialised once, even when several threads make the first call, and the
// reference stays good until the process shuts down. Refusing unknown keys turns a misspelt
// optional key into a fault instead of a silently ignored setting.
const toml::Record<Port>& port_record() {
    static const auto record =
        toml::Record<Port>("Port", toml::UnknownKeys::refuse)
            .field("name", &Port::name, toml::string())
            .required("port", &Port::port, toml::integer<u16>())
            .field("count", &Port::count, toml::integer<u16>())
            .required("transport", &Port::transport, EnumParser<Transport>("Transport"))
            .field("required", &Port::required, toml::boolean())
            .field("validation", &Port::validation, EnumParser<Validator>("Validator"))
            .field("probe", &Port::probe, EnumParser<Probe>("Probe"))
            .field("proxy_protocol", &Port::proxy_protocol,
                   EnumParser<ProfileProxyProtocol>("ProfileProxyProtocol"))
            .field("udp_idle", &Port::udp_idle, duration_text());
    return record;
}

// The join table itself is optional in a profile, but once it is written it must name an address.
const toml::Record<Join>& join_record() {
    static const auto record =
        toml::Record<Join>("Join", toml::UnknownKeys::refuse)
            .required("address", &Join::address, EnumParser<JoinAddress>("JoinAddress"))
            .field("steam_connect", &Join::steam_connect, toml::boolean())
            .field("help", &Join::help, toml::string());
    return record;
}

// Building this record calls join_record and port_record, so their statics are set up first. A new
// Profile member needs a line here, or its key is refused as unknown.
const toml::Record<Profile>& profile_record() {
    static const auto record =
        toml::Record<Profile>("Profile", toml::UnknownKeys::refuse)
            .field("schema", &Profile::schema, toml::integer<u16>())
            .required("id", &Profile::id, toml::string())
            .required("name", &Profile::name, toml::string())
            .field("revision", &Profile::revision, toml::integer<u32>())
            .field("stability", &Profile::stability, EnumParser<Stability>("Stability"))
            .field("routing", &Profile::routing, EnumParser<Routing>("Routing"))
            .field("matching_ports", &Profile::matching_ports, toml::boolean())
            .field("port_layout", &Profile::port_layout, EnumParser<PortLayout>("PortLayout"))
            .field("outbound_via_tunnel", &Profile::outbound_via_tunnel, toml::boolean())
            .field("outbound_exclude", &Profile::outbound_exclude,
                   toml::array_of(EnumParser<OutboundSet>("OutboundSet")))
            .field("user_ports", &Profile::user_ports, toml::boolean())
            .field("srv", &Profile::srv, toml::string())
            .field("join", &Profile::join, join_record())
            .field("sources", &Profile::sources, toml::array_of(toml::string()))
            .field("min_agent", &Profile::min_agent, version_text())
            .field("min_edge", &Profile::min_edge, version_text())
            .required("ports", &Profile::ports, toml::array_of(port_record()));
    return record;
}

// The number is read as 64 bits although Profile keeps only 16, so a schema of 70000 is reported
// as unsupported and not as a value of the wrong size.
const toml::Record<SchemaOnly>& schema_only_record() {
    static const auto record = toml::Record<SchemaOnly>("SchemaOnly", toml::UnknownKeys::ignore)
                                   .field("schema", &SchemaOnly::schema, toml::integer<std::int64_t>());
    return record;
}

}  // namespace

// A document without the key is no fault here: the optional stays empty and parse_profile lets it
// through.
Result<SchemaOnly> read_schema_only(std::string_view text) { return toml::read(text, schema_only_record()); }

// Covers syntax, types, required keys and text forms only; the result still has to go through
// validate_profile before it is used.
Result<Profile> read_profile_toml(std::string_view text) { return toml::read(text, profile_record()); }

}  // namespace veskaloom::profiles
