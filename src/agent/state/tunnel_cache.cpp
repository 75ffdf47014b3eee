#include "agent/state/tunnel_cache.hpp"

#include <fmt/format.h>

#include "base/log.hpp"
#include "platform/files.hpp"

namespace veskaloom::state {

void write_tunnel_cache(const platform::AgentPaths& paths, u64 config_version,
                        std::span<const views::TunnelView> rows) {
    std::vector<toml::Table> tables;
    for (const views::TunnelView& view : rows) tables.push_back(views::serialize_tunnel_view_toml(view));
    toml::Table root;
    root.set("config_version", toml::Value::unsigned_integer(config_version));
    root.set("tunnels", toml::Value::table_array(std::move(tables)));
    auto text = toml::to_text(root);
    if (!text) return;

    auto written = platform::write_file_atomically(paths.state_dir / "tunnels.toml", as_bytes(*text), 0644);
    if (!written)
        VK_DEBUG("veskaloom_agent::tunnels",
                 fmt::format("cannot write tunnel cache: {}", written.error().to_string()));
}

}  // namespace veskaloom::state
