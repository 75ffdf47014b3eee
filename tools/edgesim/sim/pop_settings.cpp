/*
 * Reads the simulator's TOML configuration and checks what the types alone cannot express. The
 * record tables map keys to struct fields, with converters for addresses, modes, protocols and
 * impairments. parse_sim_config runs them, then checks the PoPs and each tunnel, and returns the
 * first error it meets. The same specs later feed session_info_for, which describes the tunnels to
 * an agent and relies on those checks.
 */
#include "edgesim/sim/pop_settings.hpp"

#include <fmt/format.h>

#include <array>
#include <map>
#include <set>

#include "toml/record.hpp"

namespace veskaloom::edgesim {

namespace {

// Both mode_name and parse_mode search this table, so a new mode needs a row here. Without one it
// cannot be configured, and mode_name reports it as active.
constexpr std::array<std::pair<std::string_view, PopMode>, 5> k_modes{{
    {"active", PopMode::active},
    {"draining", PopMode::draining},
    {"retired", PopMode::retired},
    {"suspended", PopMode::suspended},
    {"refusing", PopMode::refusing},
}};

// The error texts in validate_pops spell this limit out, so change them together.
constexpr u16 k_max_pop_id = 32767;

// Starts from default settings and applies the words on top; an error from the words becomes the
// error of the field.
Result<ImpairmentSettings> parse_impairment(const std::string& words) {
    ImpairmentSettings settings;
    VK_TRY(apply_impairment_words(settings, words));
    return settings;
}

// The match is exact, so "TCP" in capitals is refused.
Result<u8> parse_protocol(const std::string& text) {
    if (text == "tcp") return proto::k_ip_protocol_tcp;
    if (text == "udp") return proto::k_ip_protocol_udp;
    return Error(fmt::format("`{}` is neither tcp nor udp", text), ErrorKind::invalid_input);
}

// A converted field takes two functions: the first turns the text read into a value, the second
// turns a value back into text.
auto ipv4_field() {
    return toml::converted(
        toml::string(), [](const std::string& text) { return parse_ipv4(text); },
        [](Ipv4Address a) { return a.to_string(); });
}

// Built once, on first use, and then shared by reference. A key declared with field() may be left
// out, and the member then keeps the default of PopSpec. Unknown keys are refused so that a
// misspelt optional key is an error instead of being silently ignored.
const toml::Record<PopSpec>& pop_record() {
    static const auto record =
        toml::Record<PopSpec>("Pop", toml::UnknownKeys::refuse)
            .required("id", &PopSpec::id, toml::integer<u16>())
            .required("address", &PopSpec::address, ipv4_field())
            .field("name", &PopSpec::name, toml::string())
            .field("site", &PopSpec::site, toml::string())
            .field("region", &PopSpec::region, toml::string())
            .field("mode", &PopSpec::mode,
                   toml::converted(
                       toml::string(), [](const std::string& t) { return parse_mode(t); },
                       [](PopMode m) { return std::string(mode_name(m)); }))
            .field("to_agent", &PopSpec::to_agent,
                   toml::converted(toml::string(), parse_impairment, describe))
            .field("from_agent", &PopSpec::from_agent,
                   toml::converted(toml::string(), parse_impairment, describe))
            .field("routed", &PopSpec::routed, toml::array_of(ipv4_field()));
    return record;
}

// The key `public` fills public_address, as `public` is a reserved word in C++. The protocol's
// writer gives "tcp" for any number but UDP's, which is enough because parse_protocol yields only
// those two.
const toml::Record<TunnelSpec>& tunnel_record() {
    static const auto record =
        toml::Record<TunnelSpec>("Tunnel", toml::UnknownKeys::refuse)
            .required("id", &TunnelSpec::id, toml::integer<u64>())
            .required("public", &TunnelSpec::public_address, ipv4_field())
            .field("protocol", &TunnelSpec::protocol,
                   toml::converted(
                       toml::string(), parse_protocol,
                       [](u8 p) { return std::string(p == proto::k_ip_protocol_udp ? "udp" : "tcp"); }))
            .required("port", &TunnelSpec::port, toml::integer<u16>())
            .field("count", &TunnelSpec::count, toml::integer<u16>())
            .field("profile", &TunnelSpec::profile, toml::string())
            .field("label", &TunnelSpec::label, toml::string())
            .field("domain", &TunnelSpec::domain, toml::string())
            .field("hostname_routed", &TunnelSpec::hostname_routed, toml::boolean())
            .field("alias_port", &TunnelSpec::alias_port, toml::integer<u16>());
    return record;
}

const toml::Record<ReportSettings>& reports_record() {
    static const auto record = toml::Record<ReportSettings>("Reports", toml::UnknownKeys::refuse)
                                   .field("interval_ms", &ReportSettings::interval_ms, toml::integer<u64>())
                                   .field("rtt_ms", &ReportSettings::rtt_ms, toml::integer<u32>())
                                   .field("jitter_ms", &ReportSettings::jitter_ms, toml::integer<u32>())
                                   .field("idle_ms", &ReportSettings::idle_ms, toml::integer<u64>());
    return record;
}

// Texts the endpoint records carry, each within its field.
Result<void> check_texts(const TunnelSpec& tunnel) {
    const auto refuse = [&](std::string_view what, std::size_t limit) {
        return Error(fmt::format("tunnel {} has a {} that is not up to {} printable bytes without spaces",
                                 tunnel.id, what, limit),
                     ErrorKind::invalid_data);
    };
    // These sizes must equal the RecordText sizes in session_info_for. If a check here allowed
    // more than the record holds, the text would pass and then be replaced by an empty one there.
    if (!proto::RecordText<64>::from(tunnel.profile)) return refuse("profile", 64);
    if (!proto::RecordText<63>::from(tunnel.label)) return refuse("label", 63);
    if (!proto::RecordText<63>::from(tunnel.domain)) return refuse("domain", 63);
    return {};
}

// The keys `pop` and `tunnel` are singular because TOML repeats a [[pop]] or [[tunnel]] heading
// for each element of the array.
const toml::Record<SimConfig>& config_record() {
    static const auto record = toml::Record<SimConfig>("SimConfig", toml::UnknownKeys::refuse)
                                   .field("seed", &SimConfig::seed, toml::integer<u64>())
                                   .field("port", &SimConfig::port, toml::integer<u16>())
                                   .field("serial", &SimConfig::serial, toml::integer<u64>())
                                   .field("pop", &SimConfig::pops, toml::array_of(pop_record()))
                                   .field("tunnel", &SimConfig::tunnels, toml::array_of(tunnel_record()))
                                   .field("reports", &SimConfig::reports, reports_record());
    return record;
}

}  // namespace

// Turns the empty result of Ipv4Address::parse into an error that quotes the text, so that a
// configuration error shows which value was wrong.
Result<Ipv4Address> parse_ipv4(std::string_view text) {
    const std::optional<Ipv4Address> address = Ipv4Address::parse(text);
    if (!address) return Error(fmt::format("`{}` is not an IPv4 address", text), ErrorKind::invalid_input);
    return *address;
}

std::string_view mode_name(PopMode mode) {
    for (const auto& [name, value] : k_modes) {
        if (value == mode) return name;
    }
    // Reached only for a value that has no row in the table.
    return "active";
}

Result<PopMode> parse_mode(std::string_view text) {
    for (const auto& [name, value] : k_modes) {
        if (name == text) return value;
    }
    return Error(
        fmt::format("unknown PoP mode `{}`, expected active, draining, retired, suspended or refusing", text),
        ErrorKind::invalid_input);
}

// The PoPs are checked before the tunnels, so a file with faults in both reports the one in the
// PoPs. No partly checked configuration is returned.
Result<SimConfig> parse_sim_config(std::string_view text) {
    auto config = VK_TRY(toml::read(text, config_record()));
    VK_TRY(validate_pops(config.pops));
    for (const auto& tunnel : config.tunnels) {
        // Port plus count is one past the last port, so 65536 is the highest sum allowed: port
        // 65000 with count 536 ends at 65535 and passes, count 537 is refused. The sum is made in
        // 32 bits because in 16 it would wrap and look small.
        if (tunnel.count == 0 || u32{tunnel.port} + tunnel.count > 65536)
            return Error(fmt::format("tunnel {} has a port range outside 1..65535", tunnel.id),
                         ErrorKind::invalid_data);
        VK_TRY(check_texts(tunnel));
    }
    return config;
}

std::vector<PopSpec> numbered_pops(std::size_t count, Ipv4Address first) {
    std::vector<PopSpec> pops;
    for (std::size_t i = 0; i < count; ++i) {
        const u16 id = static_cast<u16>(i + 1);
        pops.push_back(PopSpec{.id = id,
                               .address = Ipv4Address(first.to_u32() + static_cast<u32>(i)),
                               .name = fmt::format("PoP {}", id),
                               .site = fmt::format("s{}", id),
                               .region = fmt::format("r{}", id)});
    }
    return pops;
}

// Checks the rules that span the whole list, which a record cannot see as it reads one PoP at a
// time. An empty list passes.
Result<void> validate_pops(const std::vector<PopSpec>& pops) {
    std::set<u16> ids;
    std::set<Ipv4Address> addresses;
    for (const auto& pop : pops) {
        if (pop.id == 0 || pop.id > k_max_pop_id)
            return Error(fmt::format("PoP id {} is out of range (1-32767)", pop.id), ErrorKind::invalid_data);
        // insert() reports false in `second` when the value was already in the set, so one call
        // both looks up and records the id.
        if (!ids.insert(pop.id).second)
            return Error(fmt::format("PoP id {} is used twice", pop.id), ErrorKind::invalid_data);
        if (!addresses.insert(pop.address).second)
            return Error(fmt::format("address {} is used by two PoPs", pop.address), ErrorKind::invalid_data);
    }
    return {};
}

// Gives each distinct public address a pool, numbered from 1 in order of first appearance, and
// each tunnel an endpoint that names its pool. Tunnels on addresses A, B and A give pools 1, 2 and
// 1, with three endpoints but only two address records. The numbers depend on the order of the
// tunnels, so reordering them can renumber the pools.
proto::SessionInfo session_info_for(const std::vector<TunnelSpec>& tunnels, u64 id) {
    proto::SessionInfo info;
    info.id = id;
    std::map<Ipv4Address, u32> pools;  // public address -> pool id
    for (const auto& tunnel : tunnels) {
        // The size is read before the insertion, so the first address gets 1. For an address
        // already present the new number is dropped and the existing pool is returned.
        auto [pool, added] = pools.try_emplace(tunnel.public_address, static_cast<u32>(pools.size() + 1));
        if (added) info.addresses.push_back({.pool_id = pool->second, .address = tunnel.public_address});
        proto::EndpointRecord endpoint;
        endpoint.tunnel_id = tunnel.id;
        endpoint.pool_id = pool->second;
        endpoint.protocol = tunnel.protocol;
        endpoint.first_port = tunnel.port;
        endpoint.port_count = tunnel.count;
        endpoint.alias_port = tunnel.alias_port;
        if (tunnel.hostname_routed) endpoint.flags = proto::EndpointRecord::k_hostname_routed;
        // The fallback does not apply to tunnels that passed check_texts. For specs from
        // elsewhere, a text that does not fit becomes empty without an error.
        endpoint.profile = proto::RecordText<64>::from(tunnel.profile).value_or(proto::RecordText<64>{});
        endpoint.label = proto::RecordText<63>::from(tunnel.label).value_or(proto::RecordText<63>{});
        endpoint.domain = proto::RecordText<63>::from(tunnel.domain).value_or(proto::RecordText<63>{});
        info.endpoints.push_back(endpoint);
    }
    return info;
}

}  // namespace veskaloom::edgesim
