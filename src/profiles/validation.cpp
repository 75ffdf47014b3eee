/*
 * Checks a parsed Profile against the schema's rules that go beyond types, and gathers the faults
 * into a list instead of stopping at the first. Free functions judge single texts and return
 * either nothing or the wording of the problem; Checker applies them to the fields and adds the
 * rules that tie fields together, such as ports against routing, srv and join. An empty list means
 * the profile passed. Errors appear in the order the checks run, so moving a check changes the
 * report.
 */
#include "profiles/validation.hpp"

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <optional>

#include "base/utf8.hpp"

namespace veskaloom::profiles {

namespace {

using Kind = ProfileErrorKind;

// The limits on ids and names count bytes, which equals characters for a valid one, since only
// ASCII is allowed. The idle limits are whole seconds, both ends included.
constexpr std::size_t k_max_id_bytes = 64;
constexpr std::size_t k_max_port_name_bytes = 32;
constexpr u64 k_min_udp_idle = 1;
constexpr u64 k_max_udp_idle = 86400;
constexpr std::size_t k_max_srv_service = 15;

// Plain range comparisons keep the answer independent of the locale and well defined for bytes
// above 127, which isalnum does not promise for a negative char.
bool is_lower_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// Lowercase letters, digits and single inner hyphens.
bool is_hyphenated_word(std::string_view text) {
    // An empty text passes all of these tests, so callers must rule it out first, as
    // identifier_problem and srv_problem do.
    return std::all_of(text.begin(), text.end(), [](char c) { return is_lower_alnum(c) || c == '-'; }) &&
           !text.starts_with('-') && !text.ends_with('-') && text.find("--") == std::string_view::npos;
}

// Returns the end of a sentence that the caller starts with the field's name, or nothing when the
// text is fine. The returned views point at string literals, so they stay valid.
std::optional<std::string_view> identifier_problem(std::string_view text, std::size_t limit) {
    if (text.empty()) return "must not be empty";
    if (text.size() > limit) return "is too long";
    // Tested before the hyphen rules, so that when is_hyphenated_word then fails, only the placing
    // of hyphens can be the cause. "My-id" stops here; "my--id" gets as far as the next test.
    if (!std::all_of(text.begin(), text.end(), [](char c) { return is_lower_alnum(c) || c == '-'; }))
        return "may contain only lowercase ASCII letters, digits and hyphens";
    if (!is_hyphenated_word(text))
        return "must not start or end with a hyphen or contain two hyphens in a row";
    return std::nullopt;
}

bool is_blank(std::string_view text) { return trim_white_space(text).empty(); }

// Walks code points, not bytes, so white space outside ASCII, such as the no-break space U+00A0,
// is found too.
bool contains_white_space(std::string_view text) {
    const auto* bytes = reinterpret_cast<const u8*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    for (std::int32_t i = 0; i < length;) {
        UChar32 c;
        // The macro moves i past the sequence it read and sets c negative when the bytes are
        // ill-formed. The test below must therefore check the sign before asking about the
        // character.
        U8_NEXT(bytes, i, length, c);
        if (c >= 0 && u_isUWhiteSpace(c)) return true;
    }
    return false;
}

// A light test, not a full URL parser: a lowercase http or https scheme, something before the
// path, and no white space anywhere.
bool is_http_url(std::string_view text) {
    std::string_view rest;
    if (text.starts_with("https://"))
        rest = text.substr(8);
    else if (text.starts_with("http://"))
        rest = text.substr(7);
    else
        return false;
    if (rest.substr(0, rest.find_first_of("/?#")).empty()) return false;
    return !contains_white_space(text);
}

std::optional<std::string_view> srv_problem(std::string_view srv) {
    const std::size_t dot = srv.find('.');
    if (dot == std::string_view::npos) return "must look like `_service._tcp` or `_service._udp`";
    // Everything after the first dot must match as a whole, so "_game._tcp.example" fails on its
    // protocol label.
    const std::string_view protocol = srv.substr(dot + 1);
    if (protocol != "_tcp" && protocol != "_udp") return "protocol label must be `_tcp` or `_udp`";
    const std::string_view label = srv.substr(0, dot);
    if (!label.starts_with('_')) return "service label must start with `_`";
    const std::string_view service = label.substr(1);
    // The leading underscore is already cut off and does not count towards the 15.
    if (service.empty() || service.size() > k_max_srv_service)
        return "service name must be 1 to 15 characters";
    if (!is_hyphenated_word(service))
        return "service name may contain only lowercase letters, digits and inner hyphens";
    return std::nullopt;
}

// Only `none` works on both transports.
template <typename E>
std::optional<Transport> needed_transport(E value);

// An empty result means the value puts no demand on the transport. The return after the switch
// covers only numbers outside the enumeration, so a new validator needs its own case to be bound
// to a transport.
template <>
std::optional<Transport> needed_transport(Validator value) {
    switch (value) {
        case Validator::none: return std::nullopt;
        case Validator::minecraft_java_handshake: return Transport::tcp;
        case Validator::stun_binding:
        case Validator::steam_a2s: return Transport::udp;
    }
    return std::nullopt;
}

// Overloading by enumeration lets check_transport treat probes and validators alike.
template <>
std::optional<Transport> needed_transport(Probe value) {
    switch (value) {
        case Probe::none: return std::nullopt;
        case Probe::tcp_connect:
        case Probe::minecraft_java_status:
        case Probe::bedrock_join: return Transport::tcp;
        case Probe::steam_a2s_info: return Transport::udp;
    }
    return std::nullopt;
}

// The sum is made in 32 bits so that a range running past the end shows up as a number above
// 65535. The count must not be 0: the result would fall below the first port, or wrap to
// 4294967295 for port 0. Callers test the count first.
u32 last_port(const Port& entry) { return u32{entry.port} + entry.count - 1; }

// Holds the profile by reference, so the profile must outlive it. It is meant for one run, because
// run hands its error list away.
class Checker {
public:
    explicit Checker(const Profile& profile) : p_(profile) {}

    std::vector<ProfileError> run() {
        // parse_profile has already refused other schema numbers, but validate_profile can also be
        // called on a Profile that never went through it.
        if (p_.schema != k_highest_schema) errors_.push_back(unsupported_schema_error(p_.schema));
        if (auto problem = identifier_problem(p_.id, k_max_id_bytes))
            add(Kind::bad_id, "id `{}` {}", p_.id, *problem);
        if (is_blank(p_.name)) add(Kind::empty_name, "name must not be empty");
        if (p_.revision == 0) add(Kind::zero_revision, "revision must be at least 1");
        // An empty list gets this one message only; check_ports would also complain that no port
        // is required.
        if (p_.ports.empty()) {
            add(Kind::no_ports, "ports must have at least one entry");
        } else {
            check_ports();
        }
        // An unset port_layout does not compare equal to independent, so only an explicit choice
        // is refused.
        if (p_.matching_ports && p_.port_layout == PortLayout::independent)
            add(Kind::matching_ports_independent,
                "matching_ports = true cannot be combined with port_layout = \"independent\"");
        if (p_.routing != Routing::port) check_hostname_routing();
        check_outbound();
        if (p_.srv) check_srv(*p_.srv);
        if (p_.join) check_join(*p_.join);
        check_sources();
        // errors_ is a member, so without the move the list would be copied on return.
        return std::move(errors_);
    }

private:
    // fmt::format_string checks the format against the argument types at compile time, so a
    // message with a missing argument does not build.
    template <typename... Args>
    void add(Kind kind, fmt::format_string<Args...> format, Args&&... args) {
        errors_.push_back({kind, fmt::format(format, std::forward<Args>(args)...)});
    }

    void check_ports() {
        if (std::none_of(p_.ports.begin(), p_.ports.end(), [](const Port& e) { return e.required; }))
            add(Kind::no_required_port, "at least one port must be required");
        for (std::size_t i = 0; i < p_.ports.size(); ++i) check_entry(i, p_.ports[i]);
        // Visits each pair once, the earlier entry first: three entries give 0 and 1, 0 and 2,
        // then 1 and 2. Positions in messages count from 0.
        for (std::size_t j = 0; j < p_.ports.size(); ++j)
            for (std::size_t i = 0; i < j; ++i)
                if (overlap(p_.ports[i], p_.ports[j]))
                    add(Kind::ports_overlap, "ports[{}] and ports[{}] overlap on {}", i, j,
                        toml_name(p_.ports[j].transport));
    }

    void check_entry(std::size_t i, const Port& e) {
        if (auto problem = identifier_problem(e.name, k_max_port_name_bytes))
            add(Kind::bad_port_name, "ports[{}]: name `{}` {}", i, e.name, *problem);
        // The two modes ask for opposite port values, so an entry is judged by one set of rules
        // only: port 0 and count 1 with user_ports, otherwise a real port and a count of at least
        // 1.
        if (p_.user_ports) {
            if (e.port != 0)
                add(Kind::user_port_not_zero, "ports[{}]: port is {} but user_ports = true requires port = 0",
                    i, e.port);
            if (e.count != 1)
                add(Kind::user_port_count_not_one,
                    "ports[{}]: count is {} but user_ports = true requires count = 1", i, e.count);
        } else {
            if (e.port == 0)
                add(Kind::zero_port,
                    "ports[{}]: port must be 1 to 65535 (0 is allowed only with user_ports = true)", i);
            // The range test sits behind the zero test because last_port needs a count. Port 65000
            // with count 536 ends at 65535 and passes; 537 would end at 65536 and is refused.
            if (e.count == 0)
                add(Kind::zero_count, "ports[{}]: count must be at least 1", i);
            else if (last_port(e) > 65535)
                add(Kind::range_past_65535, "ports[{}]: port {} with count {} runs past 65535", i, e.port,
                    e.count);
        }
        check_transport(i, e, "validation", e.validation);
        check_transport(i, e, "probe", e.probe);
        // On tcp the value itself is not judged, so one wrong setting gives one message. The lower
        // limit matters because parse_duration_text accepts "0s".
        if (e.udp_idle) {
            if (e.transport == Transport::tcp)
                add(Kind::udp_idle_on_tcp, "ports[{}]: udp_idle is only meaningful on udp ports", i);
            else if (*e.udp_idle < k_min_udp_idle || *e.udp_idle > k_max_udp_idle)
                add(Kind::udp_idle_out_of_range, "ports[{}]: udp_idle of {}s is outside {}s to {}s", i,
                    *e.udp_idle, k_min_udp_idle, k_max_udp_idle);
        }
    }

    // The field name is passed in only for the message; which transport is needed comes from the
    // value's type and the matching needed_transport.
    template <typename E>
    void check_transport(std::size_t i, const Port& e, std::string_view field, E value) {
        const auto needed = needed_transport(value);
        if (needed && *needed != e.transport)
            add(Kind::wrong_transport, "ports[{}]: {} `{}` works only on {} ports", i, field,
                toml_name(value), toml_name(*needed));
    }

    bool overlap(const Port& a, const Port& b) const {
        if (a.transport != b.transport) return false;
        // In this mode entries carry port 0, so ranges cannot tell them apart. Any two entries of
        // one transport clash, which leaves room for one tcp and one udp entry.
        if (p_.user_ports) return true;
        // Two closed ranges meet when each starts no later than the other ends: 100 to 104 and 104
        // to 110 share port 104. Entries with count 0 are left out because last_port is
        // meaningless for them and check_entry has already reported them.
        return a.count != 0 && b.count != 0 && a.port <= last_port(b) && b.port <= last_port(a);
    }

    // Called for any routing other than port. Its rules are independent, so a profile may collect
    // several of these errors at once.
    void check_hostname_routing() {
        if (p_.user_ports)
            add(Kind::hostname_with_user_ports, "hostname routing cannot be used with user_ports = true");
        if (!single_required_entry(
                [](const Port& e) { return e.transport == Transport::tcp && e.name == "game"; }))
            add(Kind::hostname_needs_game_port,
                "hostname routing needs exactly one required tcp port entry named \"game\" with count = 1");
        // Comes on top of the tcp rule above, so this routing needs both entries. Here the name
        // does not matter, and even an optional second udp entry breaks the rule.
        if (p_.routing == Routing::bedrock_nethernet &&
            !single_required_entry([](const Port& e) { return e.transport == Transport::udp; }))
            add(Kind::nethernet_needs_udp_port,
                "routing = \"bedrock-nethernet\" needs exactly one udp port entry, required and with count = "
                "1");
    }

    // Exactly one entry matches, and it is required and covers one port.
    template <typename Match>
    bool single_required_entry(Match match) const {
        const Port* found = nullptr;
        for (const Port& e : p_.ports) {
            if (!match(e)) continue;
            // A second match fails at once, whether or not it is required.
            if (found) return false;
            found = &e;
        }
        return found && found->count == 1 && found->required;
    }

    void check_outbound() {
        if (!p_.outbound_exclude.empty() && !p_.outbound_via_tunnel)
            add(Kind::exclude_without_outbound, "outbound_exclude is set but outbound_via_tunnel is false");
        const auto& sets = p_.outbound_exclude;
        // Searches only the entries before the current one, so the first mention is silent and
        // each later one is reported: the same set listed three times gives two errors.
        for (auto it = sets.begin(); it != sets.end(); ++it)
            if (std::find(sets.begin(), it, *it) != it)
                add(Kind::exclude_repeated, "outbound_exclude lists `{}` more than once", toml_name(*it));
    }

    void check_srv(const std::string& srv) {
        if (auto problem = srv_problem(srv)) {
            add(Kind::bad_srv, "srv `{}`: {}", srv, *problem);
            // The transport check below reads the ending of the text, which means something only
            // once the form is known to be right.
            return;
        }
        // srv_problem let only `_tcp` and `_udp` through, so anything not ending in the first is
        // the second.
        const Transport named = srv.ends_with("_tcp") ? Transport::tcp : Transport::udp;
        if (std::none_of(p_.ports.begin(), p_.ports.end(),
                         [&](const Port& e) { return e.transport == named; }))
            add(Kind::srv_transport_unused, "srv `{}` names {} but no port uses {}", srv, toml_name(named),
                toml_name(named));
    }

    void check_join(const Join& join) {
        // Any one of srv, matching_ports or hostname routing is enough to allow a bare host. With
        // host_port the rule does not apply.
        if (!p_.srv && !p_.matching_ports && p_.routing == Routing::port && join.address == JoinAddress::host)
            add(Kind::host_join_needs_name,
                "join.address = \"host\" needs srv, matching_ports or hostname routing so players can omit "
                "the port");
        if (join.help && !is_http_url(*join.help))
            add(Kind::not_http_url, "{}: `{}` is not an absolute http(s) URL", "join.help", *join.help);
    }

    void check_sources() {
        bool any_url = false;
        for (const std::string& source : p_.sources) {
            if (source.find("://") != std::string::npos) {
                if (is_http_url(source))
                    any_url = true;
                else
                    add(Kind::not_http_url, "{}: `{}` is not an absolute http(s) URL", "sources", source);
            } else if (is_blank(source)) {
                add(Kind::empty_source, "sources must not contain empty entries");
            }
        }
        // An experimental profile may have no sources at all.
        if (p_.stability != Stability::experimental && !any_url)
            add(Kind::stability_needs_url, "stability = \"{}\" requires at least one http(s) URL in sources",
                toml_name(p_.stability));
    }

    const Profile& p_;
    std::vector<ProfileError> errors_;
};

}  // namespace

// Takes 64 bits because parse_profile passes the number as written in the document, before it has
// been narrowed to the field's 16 bits.
ProfileError unsupported_schema_error(std::int64_t schema) {
    return {Kind::unsupported_schema,
            fmt::format("schema = {} is not supported: this build understands schema 1 to {}", schema,
                        k_highest_schema)};
}

// Used by parse_profile, not by Checker, because a Profile does not record which file it came
// from.
ProfileError id_not_file_name_error(std::string_view id, std::string_view file) {
    return {Kind::id_not_file_name, fmt::format("id `{}` must equal the file name `{}`", id, file)};
}

std::vector<ProfileError> validate_profile(const Profile& profile) { return Checker(profile).run(); }

}  // namespace veskaloom::profiles
