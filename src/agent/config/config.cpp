/*
 * Turns agent.toml into a Config and refuses a file with mistakes. load_config gets the text from
 * read_config_file, falls back to the defaults when there is no file, and otherwise calls
 * parse_config, which maps the text through the record table and then runs validate_config. A
 * Config parsed from text has therefore passed both the mapping and the value checks. The
 * remaining functions read tunnel ids, convert PROXY settings and choose the log level and API
 * address.
 */
#include "agent/config/config.hpp"

#include <cstdlib>
#include <limits>
#include <set>

#include "agent/config/local_target.hpp"
#include "base/decimal.hpp"
#include "base/utf8.hpp"
#include "platform/files.hpp"
#include "toml/record.hpp"

namespace veskaloom::config {

namespace {

constexpr std::string_view default_api_url = "https://api.veskaloom.com";
constexpr std::string_view dashboard_example = "https://dashboard.veskaloom.com/";
constexpr std::size_t dashboard_url_max = 500;

// Ties each TOML key to a struct member. The records are local statics, built once on the first
// call and in this order, so the inner ones exist before `config` uses them. A new setting needs a
// line here as well as a member: without it the key counts as unknown and the whole file is
// refused.
const toml::Record<Config>& config_record() {
    using toml::integer;
    using toml::Record;
    using toml::UnknownKeys;
    static const auto l4 =
        Record<L4Config>("L4Config", UnknownKeys::refuse)
            .field("udp_idle_secs", &L4Config::udp_idle_secs, integer<std::uint64_t>())
            .field("max_udp_flows_per_tunnel", &L4Config::max_udp_flows_per_tunnel,
                   integer<std::uint64_t>("usize"))
            .field("max_tcp_per_tunnel", &L4Config::max_tcp_per_tunnel, integer<std::uint64_t>("usize"))
            .field("tcp_buffer_mib", &L4Config::tcp_buffer_mib, integer<std::uint64_t>("usize"))
            .field("max_tcp_per_player", &L4Config::max_tcp_per_player, integer<std::uint64_t>("usize"));
    static const auto api =
        Record<ApiConfig>("ApiConfig", UnknownKeys::refuse).field("url", &ApiConfig::url, toml::string());
    // The first lambda serves reading, the second writing. Reading accepts whatever string it is
    // given; whether the file exists is not looked at here.
    static const auto path = toml::converted(
        toml::string("path string"),
        [](const std::string& text) -> Result<std::filesystem::path> { return std::filesystem::path(text); },
        [](const std::filesystem::path& file) { return file.string(); });
    static const auto poplist =
        Record<PopListConfig>("PopListConfig", UnknownKeys::refuse)
            .field("file", &PopListConfig::file, path)
            .field("trusted_keys", &PopListConfig::trusted_keys, toml::array_of(toml::string()))
            .field("mirrors", &PopListConfig::mirrors, toml::array_of(toml::string()));
    static const auto update = Record<UpdateConfig>("UpdateConfig", UnknownKeys::refuse)
                                   .field("channel", &UpdateConfig::channel, toml::string())
                                   .field("auto_apply", &UpdateConfig::auto_apply, toml::boolean());
    static const auto local_ui = Record<LocalUiConfig>("LocalUiConfig", UnknownKeys::refuse)
                                     .field("enabled", &LocalUiConfig::enabled, toml::boolean())
                                     .field("port", &LocalUiConfig::port, integer<std::uint16_t>())
                                     .field("dashboard_url", &LocalUiConfig::dashboard_url, toml::string());
    static const auto tunnel =
        Record<TunnelConfig>("TunnelConfig", UnknownKeys::refuse)
            .required("id", &TunnelConfig::id, toml::string())
            .field("local", &TunnelConfig::local, toml::string())
            .field("proxy_protocol", &TunnelConfig::proxy_protocol, proxy_protocol_names())
            .field("proxy_protocol_udp", &TunnelConfig::proxy_protocol_udp, udp_proxy_protocol_names())
            .field("udp_idle_secs", &TunnelConfig::udp_idle_secs, integer<std::uint64_t>());
    static const auto config = Record<Config>("Config", UnknownKeys::refuse)
                                   .field("log_level", &Config::log_level, toml::string())
                                   .field("l4", &Config::l4, l4)
                                   .field("api", &Config::api, api)
                                   .field("poplist", &Config::poplist, poplist)
                                   .field("update", &Config::update, update)
                                   .field("local_ui", &Config::local_ui, local_ui)
                                   .field("tunnel", &Config::tunnel, toml::array_of(tunnel));
    return config;
}

Error config_error(std::string message) { return Error(std::move(message), ErrorKind::invalid_data); }

bool is_plain_web_address(std::string_view url) {
    if (!url.starts_with("http://") && !url.starts_with("https://")) return false;
    if (url.size() > dashboard_url_max) return false;
    for (char c : url) {
        // '!' to '~' is the visible ASCII range, so spaces, control characters and bytes of
        // multi-byte characters fail. This holds whether char is signed or not: byte 0xC3 is
        // either negative and below '!', or 195 and above '~'.
        if (c < '!' || c > '~') return false;
        if (std::string_view("\"'<>\\`").find(c) != std::string_view::npos) return false;
    }
    return true;
}

}  // namespace

Result<std::optional<std::string>> read_config_file(const std::filesystem::path& path) {
    // The limit is the largest size_t, so in effect the prefix is the whole file.
    auto bytes = platform::read_file_prefix(path, std::numeric_limits<std::size_t>::max());
    if (bytes.is_error()) {
        // Only a missing file becomes an empty optional. A file that exists but cannot be read
        // stays an error, so the owner's settings are not silently replaced by defaults.
        if (bytes.error().kind() == ErrorKind::not_found) return std::optional<std::string>();
        return bytes.release_error();
    }
    std::string text(as_text(*bytes));
    if (!is_valid_utf8(text)) return Error("stream did not contain valid UTF-8", ErrorKind::invalid_data);
    return std::optional<std::string>(std::move(text));
}

Result<Config> load_config(const std::filesystem::path& path) {
    auto text = VK_TRY(read_config_file(path).context("cannot read config file " + path.string()));
    // Only a missing file ends here; an empty one still has a text, of length zero, and goes
    // through parse_config.
    if (!text) return default_config();
    return parse_config(*text, path.string());
}

Result<Config> parse_config(std::string_view text, std::string_view path) {
    auto config = toml::read(text, config_record());
    if (config.is_error()) {
        // The reader's error is written into the new message, so the caller gets invalid_data
        // whatever kind it had before.
        return config_error("The config file " + std::string(path) + " has a mistake:\n" +
                            config.error().to_string() +
                            "\nFix the line shown above, or move the file away to start from defaults.");
    }
    VK_TRY(validate_config(*config).context("in config file " + std::string(path)));
    return config;
}

Result<void> validate_config(const Config& config) {
    // Holds the parsed numbers, not the ids as written, so "7" and " +7" are found to be the same
    // tunnel.
    std::set<std::uint64_t> numbers;
    for (const auto& tunnel : config.tunnel) {
        auto number = tunnel_number(tunnel.id);
        if (number.is_error()) {
            return number.release_error().context("tunnel id `" + tunnel.id +
                                                  "` must be the number shown in the dashboard");
        }
        if (!numbers.insert(*number).second) {
            return config_error("tunnel " + std::to_string(*number) +
                                " is listed twice; keep one [[tunnel]] block per tunnel");
        }
        // The address is parsed only to test its form; the result is dropped and the Config keeps
        // the text. A tunnel without `local` is valid.
        if (tunnel.local) {
            auto target = parse_host_port(*tunnel.local);
            if (target.is_error()) {
                return target.release_error().context("tunnel " + std::to_string(*number) + ": bad `local`");
            }
        }
    }
    // The field is an unsigned 16-bit number, so 0 is the only value outside the range that can
    // get this far.
    if (config.local_ui.port == 0) return config_error("[local_ui] port must be between 1 and 65535");
    if (const auto& url = config.local_ui.dashboard_url; url && !is_plain_web_address(*url)) {
        return config_error("[local_ui] dashboard_url `" + *url + "` is not a web address like " +
                            std::string(dashboard_example));
    }
    // Both ends are allowed: 1 and 86400 pass, 0 and 86401 do not.
    if (config.l4.udp_idle_secs < 1 || config.l4.udp_idle_secs > 86400) {
        return config_error("[l4] udp_idle_secs must be between 1 and 86400");
    }
    if (config.l4.tcp_buffer_mib < 1 || config.l4.tcp_buffer_mib > 4096) {
        return config_error("[l4] tcp_buffer_mib must be between 1 and 4096");
    }
    return {};
}

// A tunnel keeps separate choices for TCP and UDP; the result wraps the one asked for, in the form
// that set_proxy_setting takes back.
ProxySetting proxy_setting_of(const TunnelConfig& tunnel, ProxyTransport transport) {
    if (transport == ProxyTransport::tcp) return ProxySetting::tcp(tunnel.proxy_protocol);
    return ProxySetting::udp(tunnel.proxy_protocol_udp);
}

void set_proxy_setting(TunnelConfig& tunnel, const ProxySetting& setting) {
    // The type held in the variant tells which transport is meant, so only that member is written.
    // Storing a UDP setting leaves the tunnel's TCP choice as it was.
    if (const auto* tcp = std::get_if<ProxyProtocol>(&setting.choice)) {
        tunnel.proxy_protocol = *tcp;
    } else {
        tunnel.proxy_protocol_udp = std::get<UdpProxyProtocol>(setting.choice);
    }
}

// The values come from the member initialisers of the structs, so a default is changed there.
Config default_config() { return Config{}; }

// Must stay equal to the initialiser of Config::log_level. Otherwise a missing file, which loads
// as the default Config, and a broken file would lead to different levels.
std::string_view default_log_level() { return "info"; }

std::string load_log_level(const std::filesystem::path& path) {
    auto config = load_config(path);
    return config ? std::move(config->log_level) : std::string(default_log_level());
}

std::string api_base_url(std::optional<std::string_view> given) {
    if (given) return std::string(*given);
    // Read on every call: the variable may be set between calls (tests, the service host).
    if (const char* value = std::getenv("VESKALOOM_API_URL"); value != nullptr) {
        // `text` only views the environment's memory; the returned string is a copy, so later
        // changes to the variable do not affect it.
        const std::string_view text(value);
        if (!text.empty() && is_valid_utf8(text)) return std::string(text);
    }
    return std::string(default_api_url);
}

Result<std::uint64_t> parse_tunnel_id(std::string_view text) {
    return parse_decimal(text, std::numeric_limits<std::uint64_t>::max());
}

// Validation and the editing of tunnel blocks both compare ids through this function, so they
// agree on which spellings mean the same tunnel.
Result<std::uint64_t> tunnel_number(std::string_view id) { return parse_tunnel_id(trim_white_space(id)); }

}  // namespace veskaloom::config
