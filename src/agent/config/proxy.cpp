/*
 * Converts a ProxySetting between its typed form and its one-key form in JSON and TOML, such as
 * tcp with v1. The two enumerations hold the version names, and both readers and both writers go
 * through them, so a name is spelled in one place. The JSON reader checks the shape and then hands
 * key and version to proxy_setting_from; the TOML reader picks the enumeration by key and lets it
 * decode the node. The transport is not stored separately but follows from which variant
 * alternative is set.
 */
#include "agent/config/proxy.hpp"

#include <array>
#include <nlohmann/json.hpp>

namespace veskaloom::config {

const toml::Enumeration<ProxyProtocol>& proxy_protocol_names() {
    // Built on the first call and kept until the program ends, so callers may hold on to the
    // reference.
    static const toml::Enumeration<ProxyProtocol> names(
        "ProxyProtocol", {{"off", ProxyProtocol::off}, {"v1", ProxyProtocol::v1}, {"v2", ProxyProtocol::v2}});
    return names;
}

const toml::Enumeration<UdpProxyProtocol>& udp_proxy_protocol_names() {
    static const toml::Enumeration<UdpProxyProtocol> names(
        "UdpProxyProtocol", {{"off", UdpProxyProtocol::off}, {"v2", UdpProxyProtocol::v2}});
    return names;
}

ProxySetting ProxySetting::off(ProxyTransport transport) {
    return transport == ProxyTransport::tcp ? tcp(ProxyProtocol::off) : udp(UdpProxyProtocol::off);
}

std::string_view ProxySetting::version() const {
    // get_if gives null when the UDP alternative is held, which is why std::get below cannot
    // throw.
    if (const auto* tcp = std::get_if<ProxyProtocol>(&choice)) return proxy_protocol_names().name(*tcp);
    return udp_proxy_protocol_names().name(std::get<UdpProxyProtocol>(choice));
}

namespace {
constexpr std::array<std::string_view, 2> transports = {"tcp", "udp"};
// Used by the JSON and the TOML reader, so a table with no key or several keys gets the same
// message from both.
constexpr const char* single_key = "invalid type: map, expected map with a single key";
}  // namespace

Result<ProxySetting> proxy_setting_from(std::string_view transport, std::string_view version) {
    if (transport == "tcp") {
        if (auto value = proxy_protocol_names().from_name(version)) return ProxySetting::tcp(*value);
        return Error(proxy_protocol_names().unknown(version), ErrorKind::invalid_data);
    }
    if (transport == "udp") {
        if (auto value = udp_proxy_protocol_names().from_name(version)) return ProxySetting::udp(*value);
        return Error(udp_proxy_protocol_names().unknown(version), ErrorKind::invalid_data);
    }
    return Error(toml::unknown_variant(transport, transports), ErrorKind::invalid_data);
}

Result<ProxySetting> proxy_setting_from_json(const nlohmann::json& value) {
    // The size check also guards begin() below: an empty object has no entry to read.
    if (!value.is_object() || value.size() != 1) return Error(single_key, ErrorKind::invalid_data);
    const auto entry = value.begin();
    const std::string& key = entry.key();
    const nlohmann::json& version = entry.value();
    if (!version.is_string()) {
        // An unknown transport is reported before the value is looked at.
        if (key != "tcp" && key != "udp") return proxy_setting_from(key, {});
        return Error("invalid type: " + std::string(version.type_name()) + ", expected enum " +
                         (key == "tcp" ? "ProxyProtocol" : "UdpProxyProtocol"),
                     ErrorKind::invalid_data);
    }
    // get_ref throws unless the value is a string, so this has to stay behind the is_string check.
    return proxy_setting_from(key, version.get_ref<const std::string&>());
}

nlohmann::json to_json(const ProxySetting& setting) {
    // The inner braces form a pair that starts with a string, which nlohmann reads as an object
    // member: the result is {"tcp": "v1"}, not an array.
    return nlohmann::json{{std::string(setting.transport_name()), std::string(setting.version())}};
}

namespace {
template <typename E>
toml::DecodeOutcome decode_version(const toml::Enumeration<E>& names, const ::toml::node& value,
                                   ProxySetting& out) {
    // Decoded into a local of the concrete enum type; assigning it to choice then selects the
    // variant alternative, and with it the transport, by that type.
    E version{};
    VK_TRY(names.decode(value, version));
    out.choice = version;
    return {};
}
}  // namespace

toml::DecodeOutcome ProxySettingParser::decode(const ::toml::node& node, ProxySetting& out) const {
    const auto* table = node.as_table();
    if (table == nullptr) return toml::problem_at(node, toml::invalid_type(node, expected()));
    if (table->size() != 1) return toml::problem_at(node, single_key);
    const auto entry = table->begin();  // its pair view lives inside the iterator
    const auto& key = entry->first;
    const auto& value = entry->second;
    if (key.str() == "tcp") return decode_version(proxy_protocol_names(), value, out);
    if (key.str() == "udp") return decode_version(udp_proxy_protocol_names(), value, out);
    // Carries the position of the key rather than of the table, because the key is what is wrong.
    return toml::Problem{toml::unknown_variant(key.str(), transports), key.source()};
}

toml::Value ProxySettingParser::encode(const ProxySetting& setting) const {
    toml::Table table;
    table.set(std::string(setting.transport_name()), toml::Value::string(setting.version()));
    return toml::Value::table(std::move(table));
}

}  // namespace veskaloom::config
