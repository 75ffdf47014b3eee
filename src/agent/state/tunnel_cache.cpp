/*
 * Turns tunnel rows into TOML tables and writes them, with the configuration version, to one file
 * in the state directory. Each row is encoded through a single static record, the tables are
 * gathered under a root table, and the finished text replaces the file in one step. The caller
 * learns nothing about failure.
 */
#include "agent/state/tunnel_cache.hpp"

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/log_targets.hpp"
#include "platform/files.hpp"
#include "toml/record.hpp"

namespace veskaloom::state {

namespace {

// Sets the key names and their order. `public` is a reserved word in C++, so that key maps to the
// member `public_address`.
const toml::Record<TunnelView>& tunnel_view_toml_record() {
    static const auto record = toml::Record<TunnelView>("TunnelView", toml::UnknownKeys::ignore)
                                   .required("tunnel_id", &TunnelView::tunnel_id, toml::integer<u64>())
                                   .required("proto", &TunnelView::proto, toml::string())
                                   .field("public", &TunnelView::public_address, toml::string())
                                   .required("port_count", &TunnelView::port_count, toml::integer<u16>())
                                   .required("hostname_routed", &TunnelView::hostname_routed, toml::boolean())
                                   .field("label", &TunnelView::label, toml::string())
                                   .field("domain", &TunnelView::domain, toml::string())
                                   .field("profile", &TunnelView::profile, toml::string())
                                   .field("mesh", &TunnelView::mesh, toml::boolean())
                                   .field("proxy_v2_hint", &TunnelView::proxy_v2_hint, toml::boolean())
                                   .field("proxy", &TunnelView::proxy, config::proxy_protocol_names())
                                   .field("local", &TunnelView::local, toml::string())
                                   .field("note", &TunnelView::note, toml::string());
    return record;
}

}  // namespace

toml::Table serialize_tunnel_view_toml(const TunnelView& view) {
    return tunnel_view_toml_record().encode_table(view);
}

void write_tunnel_cache(const platform::AgentPaths& paths, u64 config_version,
                        std::span<const TunnelView> rows) {
    std::vector<toml::Table> tables;
    for (const TunnelView& view : rows) tables.push_back(serialize_tunnel_view_toml(view));
    toml::Table root;
    // The version is a u64, so it goes in as an unsigned value rather than through a signed type.
    root.set("config_version", toml::Value::unsigned_integer(config_version));
    root.set("tunnels", toml::Value::table_array(std::move(tables)));
    auto text = toml::to_text(root);
    // Returning before the write leaves a file from an earlier call as it was.
    if (!text) return;

    // Mode 0644 lets other accounts read this file, unlike the 0600 used for the saved links,
    // locations and ports.
    auto written = platform::write_file_atomically(paths.state_dir / "tunnels.toml", as_bytes(*text), 0644);
    if (!written)
        VK_DEBUG(log::k_tunnels_target,
                 fmt::format("cannot write tunnel cache: {}", written.error().to_string()));
}

}  // namespace veskaloom::state
