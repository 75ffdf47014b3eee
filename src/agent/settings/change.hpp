#pragma once
// Port and PROXY changes that the owner makes in the app, kept in agent.toml by editing its
// text in place (comments and layout stay), or, when agent.toml may not be written, in
// ports.toml in the state folder. Blocking file work; one change at a time (the caller holds a
// lock across each change).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "agent/config/config.hpp"
#include "agent/config/local_target.hpp"
#include "base/outcome.hpp"
#include "base/result.hpp"

namespace veskaloom::settings {

// Why a change from the app was not kept.
struct SettingsChangeError {
    enum class Kind {
        settings_broken,  // agent.toml is not a valid configuration, or the edit did not take
        save_failed,      // reading, writing or creating a file failed
    };
    Kind kind;
    std::string text;

    static SettingsChangeError broken(std::string text) { return {Kind::settings_broken, std::move(text)}; }
    static SettingsChangeError save_failed(std::string text) { return {Kind::save_failed, std::move(text)}; }
};

template <typename T>
using ChangeResult = Outcome<T, SettingsChangeError>;

// Moves the tunnel's local game server to `port`, keeping its host (127.0.0.1 when it had
// none). Without `ports_file` a refused agent.toml is a save_failed error.
ChangeResult<config::LocalTarget> set_tunnel_port(const std::filesystem::path& config_file,
                                                  const std::optional<std::filesystem::path>& ports_file,
                                                  std::uint64_t tunnel_id, std::uint16_t port);

// Sets the tunnel's PROXY setting for the setting's transport.
ChangeResult<void> set_tunnel_proxy_protocol(const std::filesystem::path& config_file,
                                             const std::optional<std::filesystem::path>& ports_file,
                                             std::uint64_t tunnel_id, const config::ProxySetting& setting);

struct ConfigText {
    std::filesystem::path path;  // absolute
    std::string text;            // empty when the file does not exist
};

ChangeResult<ConfigText> read_config_text(const std::filesystem::path& config_file);

// Creates the file's folder and replaces the file atomically; through a symbolic link, the
// file it points to. True when written; false when access was refused (the file's own rights
// count, not only the folder's) and `fallback_allowed`.
ChangeResult<bool> write_config_text(const std::filesystem::path& path, std::string_view text,
                                     bool fallback_allowed);

// The tunnel's setting for `transport` in the text of agent.toml; off when no tunnel has the id.
ChangeResult<config::ProxySetting> configured_proxy_protocol(std::string_view text, std::uint64_t tunnel_id,
                                                             config::ProxyTransport transport);

// The host of a `local` text, to keep when the port changes; 127.0.0.1 when there is none.
Result<std::string> local_host_of(const std::optional<std::string>& local);

}  // namespace veskaloom::settings
