#pragma once
// agent.toml: the owner's settings for one install, read strictly (an unknown key refuses the
// whole file) into Config, with defaults for everything but a tunnel's id.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/config/proxy.hpp"
#include "base/result.hpp"

namespace veskaloom::config {

// [l4]: limits of the tunnel data path.
struct L4Config {
    std::uint64_t udp_idle_secs = 120;
    std::uint64_t max_udp_flows_per_tunnel = 1024;
    std::uint64_t max_tcp_per_tunnel = 512;
    std::uint64_t tcp_buffer_mib = 72;
    std::uint64_t max_tcp_per_player = 64;

    bool operator==(const L4Config&) const = default;
};

// [api]: the control-plane base address, used as written when present (even empty).
struct ApiConfig {
    std::optional<std::string> url;

    bool operator==(const ApiConfig&) const = default;
};

// [poplist]: where the PoP list comes from and who may sign it.
struct PopListConfig {
    std::optional<std::filesystem::path> file;
    std::vector<std::string> trusted_keys;
    std::vector<std::string> mirrors;

    bool operator==(const PopListConfig&) const = default;
};

// [update]: read and kept; nothing acts on it.
struct UpdateConfig {
    std::string channel = "stable";
    bool auto_apply = true;

    bool operator==(const UpdateConfig&) const = default;
};

// [local_ui]: the local app page.
struct LocalUiConfig {
    bool enabled = true;
    std::uint16_t port = 47844;
    std::optional<std::string> dashboard_url;

    bool operator==(const LocalUiConfig&) const = default;
};

// One [[tunnel]] block.
struct TunnelConfig {
    std::string id;                    // the dashboard's tunnel number, as written
    std::optional<std::string> local;  // "HOST:PORT"
    ProxyProtocol proxy_protocol = ProxyProtocol::off;
    UdpProxyProtocol proxy_protocol_udp = UdpProxyProtocol::off;
    std::optional<std::uint64_t> udp_idle_secs;

    bool operator==(const TunnelConfig&) const = default;
};

// The tunnel's PROXY setting for one transport, and setting it.
ProxySetting proxy_setting_of(const TunnelConfig& tunnel, ProxyTransport transport);
void set_proxy_setting(TunnelConfig& tunnel, const ProxySetting& setting);

struct Config {
    std::string log_level = "info";
    L4Config l4;
    ApiConfig api;
    PopListConfig poplist;
    UpdateConfig update;
    LocalUiConfig local_ui;
    std::vector<TunnelConfig> tunnel;  // in file order

    bool operator==(const Config&) const = default;
};

// The whole file as UTF-8 text; nothing when it does not exist. Errors are the system's text,
// or "stream did not contain valid UTF-8".
Result<std::optional<std::string>> read_config_file(const std::filesystem::path& path);
// Reads the file; a missing file gives default_config().
Result<Config> load_config(const std::filesystem::path& path);
// Maps the text onto Config and validates it; `path` is the name shown in messages.
Result<Config> parse_config(std::string_view text, std::string_view path);
// The first problem, in a fixed order: tunnels in file order, then [local_ui], then [l4].
Result<void> validate_config(const Config& config);
// The defaults of every key: the same values that reading an empty file gives.
Config default_config();
std::string_view default_log_level();
// The `log_level` of the agent.toml at `path` for a process that logs to a file (the services);
// a file that cannot be loaded gives default_log_level(), silently: the agent's start reports
// the file's problem in its own words.
std::string load_log_level(const std::filesystem::path& path);

// The control-plane base address: `given` unchanged when present, else VESKALOOM_API_URL when
// it is set, UTF-8 and not empty, else the built-in default.
std::string api_base_url(std::optional<std::string_view> given);

// A tunnel id as written in agent.toml: Unicode white space trimmed at both ends, then a
// decimal u64 with an optional leading '+'.
Result<std::uint64_t> tunnel_number(std::string_view id);
// The same without the trimming (ids in ports.toml are not trimmed).
Result<std::uint64_t> parse_tunnel_id(std::string_view text);

}  // namespace veskaloom::config
