#include "agent/views/tunnel_view.hpp"

#include "toml/record.hpp"

namespace veskaloom::views {

namespace {

const toml::Record<TunnelView>& tunnel_view_record() {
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
    return tunnel_view_record().encode_table(view);
}

}  // namespace veskaloom::views
