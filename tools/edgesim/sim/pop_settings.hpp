#pragma once
// What the simulator plays: its PoPs (id, address, texts, mode) and the tunnels that every PoP
// describes in its session info, read from a small TOML file or made up from a count.
//
//     seed = 1            # keys and impairments are drawn from it
//     port = 7844         # the list's port: every PoP listens on it, each on its own address
//     serial = 1
//
//     [[pop]]
//     id = 1
//     address = "127.0.0.2"
//     name = "Frankfurt 1"
//     site = "fra"
//     region = "eu"
//     mode = "active"     # active, draining, retired, suspended, refusing
//     to_agent = "delay=20ms loss=5%"
//     from_agent = ""
//     routed = ["203.0.113.50"]   # addresses it routes for boost routing, as the list tells
//
//     [[tunnel]]
//     id = 1
//     public = "198.51.100.10"
//     protocol = "tcp"    # or "udp"
//     port = 25565
//     count = 1
//     profile = "minecraft-java"   # the game profile the edge names for it
//     label = "survival"           # the server's name, and with the domain its host name
//     domain = "play.example.net"
//     hostname_routed = false      # players reach it by host name on the alias port only
//     alias_port = 0
//
//     [reports]           # player reports from the PoP that serves the agent's active link
//     interval_ms = 2000  # 0 (the default): none
//     rtt_ms = 0          # the players' round trip; 0: measured at the TCP handshake
//     jitter_ms = 0
//     idle_ms = 30000     # a player silent this long is left out

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "base/ipv4.hpp"
#include "base/log_targets.hpp"
#include "base/result.hpp"
#include "edgesim/impair/impairment.hpp"
#include "edgesim/sim/player_reports.hpp"
#include "proto/session_info.hpp"

namespace veskaloom::edgesim {

inline constexpr std::string_view k_log_target = log::k_edgesim_target;

// How a PoP behaves toward agents. The first three are also its state in the PoP list; a
// suspended PoP refuses agents as suspended, a refusing one refuses them as unknown, and both
// are listed as active.
enum class PopMode : u8 { active, draining, retired, suspended, refusing };

std::string_view mode_name(PopMode mode);
Result<PopMode> parse_mode(std::string_view text);

struct PopSpec {
    u16 id = 0;
    Ipv4Address address{};
    std::string name{};
    std::string site{};
    std::string region{};
    PopMode mode = PopMode::active;
    ImpairmentSettings to_agent{};
    ImpairmentSettings from_agent{};
    std::vector<Ipv4Address> routed{};
};

struct TunnelSpec {
    u64 id = 0;
    Ipv4Address public_address{};
    u8 protocol = proto::k_ip_protocol_tcp;
    u16 port = 0;
    u16 count = 1;
    std::string profile{};
    std::string label{};
    std::string domain{};
    bool hostname_routed = false;
    u16 alias_port = 0;
};

struct SimConfig {
    u64 seed = 1;
    u16 port = 7844;
    u64 serial = 1;
    std::vector<PopSpec> pops{};
    std::vector<TunnelSpec> tunnels{};
    ReportSettings reports{};
};

Result<SimConfig> parse_sim_config(std::string_view text);

// Strict dotted decimal; "`<text>` is not an IPv4 address" otherwise.
Result<Ipv4Address> parse_ipv4(std::string_view text);

// `count` PoPs with ids 1.., on consecutive addresses from `first`, named "PoP <id>", in sites
// "s<id>" and regions "r<id>".
std::vector<PopSpec> numbered_pops(std::size_t count, Ipv4Address first);

// Refuses repeated PoP ids, ids 0 or above 32767, and repeated addresses.
Result<void> validate_pops(const std::vector<PopSpec>& pops);

// The session info that every PoP hands to agents: one pool per tunnel public address.
proto::SessionInfo session_info_for(const std::vector<TunnelSpec>& tunnels, u64 id);

}  // namespace veskaloom::edgesim
