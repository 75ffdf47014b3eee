#pragma once
// Every log target of the programs, in one place. A module logs under its own target, so that a
// filter directive (agent/logging/filter.hpp) can raise or silence it; a few events carry the
// target of the module that reports them to the user (the runtime, the command line) instead,
// because their readers look for them there. A module names its target once, as its
// `k_log_target`, from a constant here; nowhere else is a target spelled out.

#include <string_view>

namespace veskaloom::log {

// The agent library: "veskaloom_agent::<module>".
inline constexpr std::string_view k_async_target = "veskaloom_agent::async";
inline constexpr std::string_view k_backend_l4_target = "veskaloom_agent::backend::l4";
// Which loopback address a player is shown to the game server as.
inline constexpr std::string_view k_loopback_target = "veskaloom_agent::backend::l4::loopback";
inline constexpr std::string_view k_boost_target = "veskaloom_agent::boost";
inline constexpr std::string_view k_boost_engine_target = "veskaloom_agent::boost::engine";
inline constexpr std::string_view k_boost_front_target = "veskaloom_agent::boost::front";
// The locations chosen by hand, as a run reads them at start.
inline constexpr std::string_view k_chosen_target = "veskaloom_agent::chosen";
// Starting a run: the identity, the claim and the PoP list it starts with.
inline constexpr std::string_view k_cli_target = "veskaloom_agent::cli";
// The agent on a thread of a host program (the agent service, the desktop program).
inline constexpr std::string_view k_embed_target = "veskaloom_agent::embed";
inline constexpr std::string_view k_guard_target = "veskaloom_agent::guard";
inline constexpr std::string_view k_http_target = "veskaloom_agent::http";
inline constexpr std::string_view k_identity_target = "veskaloom_agent::identity";
inline constexpr std::string_view k_last_links_target = "veskaloom_agent::lastlinks";
inline constexpr std::string_view k_link_target = "veskaloom_agent::link";
inline constexpr std::string_view k_linkmgr_target = "veskaloom_agent::linkmgr";
inline constexpr std::string_view k_local_target = "veskaloom_agent::local";
// The ports saved for the local app.
inline constexpr std::string_view k_local_port_target = "veskaloom_agent::local::port";
// The local app's HTTP server and the changes asked of it.
inline constexpr std::string_view k_local_server_target = "veskaloom_agent::local::server";
inline constexpr std::string_view k_logging_target = "veskaloom_agent::logging";
inline constexpr std::string_view k_platform_target = "veskaloom_agent::platform";
inline constexpr std::string_view k_player_addrs_target = "veskaloom_agent::playeraddrs";
inline constexpr std::string_view k_player_log_target = "veskaloom_agent::playerlog";
inline constexpr std::string_view k_poplist_target = "veskaloom_agent::poplist";
inline constexpr std::string_view k_runtime_target = "veskaloom_agent::runtime";
inline constexpr std::string_view k_service_target = "veskaloom_agent::service";
inline constexpr std::string_view k_tls_target = "veskaloom_agent::tls";
// The tunnel cache that the status command reads.
inline constexpr std::string_view k_tunnels_target = "veskaloom_agent::tunnels";

// The user-space TCP/IP stack.
inline constexpr std::string_view k_netstack_target = "veskaloom_netstack";

// The desktop program.
inline constexpr std::string_view k_app_target = "veskaloom_app::app";
inline constexpr std::string_view k_window_target = "veskaloom_app::window";

// The edge simulator.
inline constexpr std::string_view k_edgesim_target = "veskaloom_edgesim";

}  // namespace veskaloom::log
