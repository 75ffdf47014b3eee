#pragma once
// The PROXY protocol choices of a tunnel: which header goes in front of each TCP connection and
// each UDP datagram to the game server, and a choice for one transport as the app sends it.

#include <nlohmann/json_fwd.hpp>
#include <string_view>
#include <variant>

#include "base/result.hpp"
#include "toml/record.hpp"

namespace veskaloom::config {

enum class ProxyProtocol { off, v1, v2 };
enum class UdpProxyProtocol { off, v2 };

// Their text forms, "off", "v1", "v2", in TOML and JSON alike.
const toml::Enumeration<ProxyProtocol>& proxy_protocol_names();
const toml::Enumeration<UdpProxyProtocol>& udp_proxy_protocol_names();

enum class ProxyTransport { tcp, udp };

// One PROXY choice for one transport: tcp with a ProxyProtocol or udp with a UdpProxyProtocol.
// Written as a table (JSON object) with the one key "tcp" or "udp" and the version's name.
struct ProxySetting {
    std::variant<ProxyProtocol, UdpProxyProtocol> choice;

    static ProxySetting tcp(ProxyProtocol version) { return {version}; }
    static ProxySetting udp(UdpProxyProtocol version) { return {version}; }
    static ProxySetting off(ProxyTransport transport);

    bool is_tcp() const { return std::holds_alternative<ProxyProtocol>(choice); }
    ProxyTransport transport() const { return is_tcp() ? ProxyTransport::tcp : ProxyTransport::udp; }
    std::string_view transport_name() const { return transport() == ProxyTransport::tcp ? "tcp" : "udp"; }
    std::string_view version() const;

    bool operator==(const ProxySetting&) const = default;
};

// Reads one transport key and its version name; the messages are those of an unknown variant.
Result<ProxySetting> proxy_setting_from(std::string_view transport, std::string_view version);

Result<ProxySetting> proxy_setting_from_json(const nlohmann::json& value);
nlohmann::json to_json(const ProxySetting& setting);

// The record mapper's value parser for a ProxySetting table.
class ProxySettingParser {
public:
    using value_type = ProxySetting;
    toml::DecodeOutcome decode(const ::toml::node& node, ProxySetting& out) const;
    std::string expected() const { return "enum ProxySetting"; }
    toml::Value encode(const ProxySetting& setting) const;
};

}  // namespace veskaloom::config
