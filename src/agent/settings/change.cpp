/*
 * Changes one tunnel's port or PROXY setting by a read, edit, check and write sequence. The text
 * of agent.toml is parsed, edited as text and parsed again, and it is written only when the second
 * parse shows the wanted value. The write reports whether agent.toml took the change; that answer
 * decides whether ports.toml loses its outdated entry or gains a new one. No state is kept between
 * calls, so each change starts from what is on disk.
 */
#include "agent/settings/change.hpp"

#include <algorithm>

#include "agent/config/edit.hpp"
#include "agent/state/saved_ports.hpp"
#include "platform/files.hpp"
#include "platform/os_error.hpp"

namespace veskaloom::settings {

namespace {

// The name under which edited texts are checked, whatever the file's path.
constexpr std::string_view checked_name = "agent.toml";

// Returns a pointer into `config`, valid only while that object lives. Tunnels whose id gives no
// number are passed over, and the first match wins.
const config::TunnelConfig* find_tunnel(const config::Config& config, std::uint64_t tunnel_id) {
    for (const auto& tunnel : config.tunnel) {
        const auto number = config::tunnel_number(tunnel.id);
        if (number.has_value() && *number == tunnel_id) return &tunnel;
    }
    return nullptr;
}

// Compares numbers and not texts. A saved id that cannot be parsed matches no tunnel, so its entry
// survives the removal in keep_in_ports_file.
bool is_tunnel(std::string_view saved_id, std::uint64_t tunnel_id) {
    const auto number = config::parse_tunnel_id(saved_id);
    return number.has_value() && *number == tunnel_id;
}

// Brings one list of ports.toml in line with a change: entries that `supersedes` are removed,
// and when agent.toml was not written the new entry is added. A file that would not change is
// left alone.
template <typename Entry, typename Supersedes>
ChangeResult<void> keep_in_ports_file(const std::filesystem::path& ports_file,
                                      std::vector<Entry> state::SavedPorts::*list, Supersedes supersedes,
                                      bool written, Entry entry) {
    state::SavedPorts saved = state::load_saved_ports(ports_file);
    auto& entries = saved.*list;
    // Removal comes before the new entry is added, because `supersedes` would match that entry as
    // well.
    const auto removed = std::erase_if(entries, supersedes);
    if (!written) entries.push_back(std::move(entry));
    // With agent.toml written and one old entry for the tunnel, `removed` is 1 and the list is
    // saved without it; with none, nothing is saved. When agent.toml was not written, the added
    // entry always makes a save necessary.
    if (written && removed == 0) return {};
    if (auto saving = state::save_saved_ports(ports_file, saved); saving.is_error()) {
        return SettingsChangeError::save_failed(saving.error().to_string());
    }
    return {};
}

}  // namespace

ChangeResult<ConfigText> read_config_text(const std::filesystem::path& config_file) {
    std::error_code error;
    // If the absolute path cannot be formed, the path is used as given and the read below decides
    // whether it works.
    std::filesystem::path path = std::filesystem::absolute(config_file, error);
    if (error) path = config_file;
    auto text = config::read_config_file(path);
    if (text.is_error()) return SettingsChangeError::save_failed(text.error().to_string());
    return ConfigText{std::move(path), text->value_or(std::string())};
}

ChangeResult<bool> write_config_text(const std::filesystem::path& path, std::string_view text,
                                     bool fallback_allowed) {
    // Through a symbolic link the file it points to is edited, and the link stays.
    std::error_code unresolved;
    // The weak form accepts a path whose last parts do not exist yet, which is the case when
    // agent.toml is written for the first time.
    std::filesystem::path target = std::filesystem::weakly_canonical(path, unresolved);
    if (unresolved) target = path;
    std::error_code error;
    // A folder that already exists is no error. A bare file name has no parent to create, and
    // `error` then stays clear.
    if (const auto folder = target.parent_path(); !folder.empty())
        std::filesystem::create_directories(folder, error);
    if (error) return SettingsChangeError::save_failed(platform::os_error(error).to_string());
    // The owner's `chmod a-w` counts, though the folder's rights would let a rename replace it.
    Result<void> written = platform::check_file_writable(target);
    if (written) written = platform::write_file_atomically(target, as_bytes(text), 0);
    if (written.has_value()) return true;
    // Covers both the check and the write above. Only a denied permission can lead to the
    // fallback; another failure, such as a full disk, is an error even when the fallback is
    // allowed.
    if (fallback_allowed && written.error().kind() == ErrorKind::permission_denied) return false;
    return SettingsChangeError::save_failed(written.error().to_string());
}

ChangeResult<config::ProxySetting> configured_proxy_protocol(std::string_view text, std::uint64_t tunnel_id,
                                                             config::ProxyTransport transport) {
    auto config = config::parse_config(text, checked_name);
    // Text that does not parse is an error and is not taken for a tunnel without a setting, which
    // would read as off.
    if (config.is_error()) return SettingsChangeError::broken(config.error().to_string());
    const auto* tunnel = find_tunnel(*config, tunnel_id);
    if (tunnel == nullptr) return config::ProxySetting::off(transport);
    return config::proxy_setting_of(*tunnel, transport);
}

Result<std::string> local_host_of(const std::optional<std::string>& local) {
    if (!local) return std::string("127.0.0.1");
    auto target = VK_TRY(config::parse_host_port(*local));
    return std::move(target.host);
}

ChangeResult<config::LocalTarget> set_tunnel_port(const std::filesystem::path& config_file,
                                                  const std::optional<std::filesystem::path>& ports_file,
                                                  std::uint64_t tunnel_id, std::uint16_t port) {
    const auto [path, text] = VK_TRY(read_config_text(config_file));

    // Parsed before the edit, so a file that is already broken is reported and left as it is.
    auto config = config::parse_config(text, checked_name);
    if (config.is_error()) return SettingsChangeError::broken(config.error().to_string());
    const auto* tunnel = find_tunnel(*config, tunnel_id);
    // A copy of the value before the change, kept for the ports.toml entry.
    const std::optional<std::string> old_local = tunnel != nullptr ? tunnel->local : std::nullopt;
    auto host = local_host_of(old_local);
    if (host.is_error()) return SettingsChangeError::broken(host.error().to_string());
    const std::string new_local = *host + ":" + std::to_string(port);

    auto edited = config::edit_tunnel_key(text, tunnel_id, "local", new_local);
    if (edited.is_error()) return SettingsChangeError::broken(edited.error().to_string());
    // The edit works on text, so its effect is confirmed by parsing the result. Nothing is on disk
    // yet, and an edit that broke the file or missed the tunnel ends here.
    auto reread = config::parse_config(*edited, checked_name);
    if (reread.is_error()) return SettingsChangeError::broken(reread.error().to_string());
    const auto* changed = find_tunnel(*reread, tunnel_id);
    if (changed == nullptr || changed->local != new_local)
        return SettingsChangeError::broken("the change did not take");

    // The fallback is allowed only with a ports file, so without one `written` is true from here
    // on.
    const bool written = VK_TRY(write_config_text(path, *edited, ports_file.has_value()));
    if (ports_file) {
        // Called for both outcomes: after a write it clears an older entry for this tunnel,
        // otherwise it replaces that entry with the new port.
        VK_TRY(keep_in_ports_file(
            *ports_file, &state::SavedPorts::tunnel,
            [tunnel_id](const state::SavedPort& entry) { return is_tunnel(entry.id, tunnel_id); }, written,
            state::SavedPort{std::to_string(tunnel_id), port, old_local}));
    }
    return config::LocalTarget{std::move(*host), port};
}

ChangeResult<void> set_tunnel_proxy_protocol(const std::filesystem::path& config_file,
                                             const std::optional<std::filesystem::path>& ports_file,
                                             std::uint64_t tunnel_id, const config::ProxySetting& setting) {
    const auto [path, text] = VK_TRY(read_config_text(config_file));

    // Serves twice: it refuses text that does not parse before anything is edited, and it gives
    // the earlier setting for the ports.toml entry.
    const config::ProxySetting current =
        VK_TRY(configured_proxy_protocol(text, tunnel_id, setting.transport()));
    // Each transport has its own key, so a change for one leaves the other's line alone.
    const std::string_view key =
        setting.transport() == config::ProxyTransport::tcp ? "proxy_protocol" : "proxy_protocol_udp";

    auto edited = config::edit_tunnel_key(text, tunnel_id, key, setting.version());
    if (edited.is_error()) return SettingsChangeError::broken(edited.error().to_string());
    // Read back through the same lookup as `current`. That lookup gives off for an unknown tunnel,
    // so turning a setting off also passes when the edited text has no such tunnel.
    const config::ProxySetting after =
        VK_TRY(configured_proxy_protocol(*edited, tunnel_id, setting.transport()));
    if (after != setting) return SettingsChangeError::broken("the change did not take");

    const bool written = VK_TRY(write_config_text(path, *edited, ports_file.has_value()));
    if (ports_file) {
        return keep_in_ports_file(
            *ports_file, &state::SavedPorts::proxy,
            [tunnel_id, &setting](const state::SavedProxy& entry) {
                // The transport has to match too: a new TCP setting for tunnel 7 replaces its TCP
                // entry and keeps its UDP entry.
                return is_tunnel(entry.id, tunnel_id) && entry.to.transport() == setting.transport();
            },
            written, state::SavedProxy{std::to_string(tunnel_id), setting, current});
    }
    return {};
}

}  // namespace veskaloom::settings
