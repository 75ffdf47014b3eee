/*
 * Resolves a public address, protocol and port to a local endpoint through a TunnelTable, and
 * checks either the full answer or the kind of error. Each table case builds its own table from
 * settings per tunnel id, loads the endpoint records with the pool address, and only then
 * resolves. Two further tests look at the host carried by an error and at a ResolveCache that is
 * asked the same question again after each change of its table.
 */
#include <gtest/gtest.h>

#include "agent/backend/l4/data_path_world.hpp"
#include "agent/datapath/tunnel_table.hpp"

namespace veskaloom::datapath {
namespace {

using backend::l4::test::endpoint;
using backend::l4::test::hostname_endpoint;
using backend::l4::test::local_setting;
using backend::l4::test::pool_address;
using Kind = ResolveError::Kind;

constexpr u8 k_tcp = proto::k_ip_protocol_tcp;
constexpr u8 k_udp = proto::k_ip_protocol_udp;
const Ipv4Address k_public{198, 51, 100, 2};
const Ipv4Address k_loopback{127, 0, 0, 1};

// The parts of an answer that vary between cases; the tunnel id and the public endpoint are
// compared in the loop instead. The defaults describe a plain UDP answer, so most cases give just
// the local endpoint. Initialisation is positional: a case that sets guarded must also spell out
// the idle time and the proxy choice before it.
struct Expected {
    Ipv4Endpoint local;
    u64 udp_idle_ms = k_default_udp_idle_ms;
    config::ProxyProtocol proxy = config::ProxyProtocol::off;
    bool guarded = false;
    bool bedrock = false;
};

struct ResolutionCase {
    std::string name;
    std::vector<proto::EndpointRecord> endpoints;
    // Keyed by tunnel id. An empty map leaves the target to the profile named in the endpoint
    // record.
    std::map<u64, LocalSetting> settings;
    u8 protocol = k_udp;
    u16 port = 0;
    // Holding an Expected means the case must resolve; holding a Kind means it must fail with that
    // error.
    std::variant<Expected, Kind> expected;
};

// Takes the setting by value, so the shared k_target_at_5000 stays as it is for the other cases.
LocalSetting with_udp_idle(LocalSetting setting, u64 ms) {
    setting.udp_idle_ms = ms;
    return setting;
}

// Sets both choices at once, so that a case can give TCP v1 and UDP v2 and show that the protocol
// of the request decides which one is returned.
LocalSetting with_proxy(LocalSetting setting, config::ProxyProtocol tcp, config::UdpProxyProtocol udp) {
    setting.proxy_protocol = tcp;
    setting.proxy_protocol_udp = udp;
    return setting;
}

// The third argument is the address the host resolved to; std::nullopt there gives the
// unresolved_host error.
const LocalSetting k_target_at_5000 = local_setting("127.0.0.1", 5000, k_loopback);

// With a configured target, the local port is the target port plus the distance from the tunnel's
// lowest public port, across its records: 27021 - 27010 = 11 gives 5011. Distance 63 is served as
// 5063 and 64 is refused, as is 65535 + 1, which is no port. A hostname-routed endpoint is found
// by its alias port 31000 and not by its game port 25565, and its target gets no such shift.
TEST(ResolveLocalTarget, Cases) {
    // Without a configured target the profile's own ports apply: distance 1 in valheim gives 2457,
    // while distance 3 runs past its ports and fails. This also holds for a setting that carries
    // just an idle time. guarded is expected for TCP on a port endpoint, but not for UDP or a
    // hostname-routed endpoint. Local port 7551 is refused for UDP and served for TCP.
    const std::vector<ResolutionCase> cases{
        {"configured_target",
         {endpoint(1, k_udp, 27015)},
         {{1, k_target_at_5000}},
         k_udp,
         27015,
         Expected{{k_loopback, 5000}}},
        {"offset_within_record",
         {endpoint(1, k_udp, 27015, 4)},
         {{1, k_target_at_5000}},
         k_udp,
         27017,
         Expected{{k_loopback, 5002}}},
        {"shift_of_the_higher_record",
         {endpoint(1, k_udp, 27020, 2), endpoint(1, k_udp, 27010, 2)},
         {{1, k_target_at_5000}},
         k_udp,
         27021,
         Expected{{k_loopback, 5011}}},
        {"step_64_is_too_far",
         {endpoint(1, k_udp, 27074, 2), endpoint(1, k_udp, 27010, 1)},
         {{1, k_target_at_5000}},
         k_udp,
         27074,
         Kind::no_local_target},
        {"step_63_is_served",
         {endpoint(1, k_udp, 27073, 2), endpoint(1, k_udp, 27010, 1)},
         {{1, k_target_at_5000}},
         k_udp,
         27073,
         Expected{{k_loopback, 5063}}},
        {"past_port_65535",
         {endpoint(1, k_udp, 100, 2)},
         {{1, local_setting("127.0.0.1", 65535, k_loopback)}},
         k_udp,
         101,
         Kind::no_local_target},
        {"unresolved_host",
         {endpoint(1, k_udp, 27015)},
         {{1, local_setting("game.lan", 5000, std::nullopt)}},
         k_udp,
         27015,
         Kind::unresolved_host},
        {"udp_7551",
         {endpoint(1, k_udp, 30000)},
         {{1, local_setting("127.0.0.1", 7551, k_loopback)}},
         k_udp,
         30000,
         Kind::udp_port_7551},
        {"tcp_7551_is_served",
         {endpoint(1, k_tcp, 30000)},
         {{1, local_setting("127.0.0.1", 7551, k_loopback)}},
         k_tcp,
         30000,
         Expected{{k_loopback, 7551}, k_default_udp_idle_ms, config::ProxyProtocol::off, true}},
        {"no_endpoint", {endpoint(1, k_udp, 27015)}, {}, k_udp, 27016, Kind::no_endpoint},
        {"other_protocol_no_endpoint", {endpoint(1, k_udp, 27015)}, {}, k_tcp, 27015, Kind::no_endpoint},
        {"profile_layout",
         {endpoint(1, k_udp, 40001, 2, "valheim")},
         {},
         k_udp,
         40002,
         Expected{{k_loopback, 2457}}},
        {"profile_layout_past_its_ports",
         {endpoint(1, k_udp, 40001, 4, "valheim")},
         {},
         k_udp,
         40004,
         Kind::no_local_target},
        {"profile_layout_shifted",
         {endpoint(1, k_udp, 40001, 1, "valheim"), endpoint(1, k_udp, 40000, 1, "valheim")},
         {},
         k_udp,
         40001,
         Expected{{k_loopback, 2457}}},
        {"matching_ports_keep_the_public_port",
         {endpoint(1, k_udp, 2303, 1, "arma-3")},
         {},
         k_udp,
         2303,
         Expected{{k_loopback, 2303}}},
        {"user_ports_need_a_games_port",
         {endpoint(1, k_udp, 40000, 1, "generic-udp")},
         {},
         k_udp,
         40000,
         Kind::no_local_target},
        {"unknown_profile_on_a_games_port",
         {endpoint(1, k_udp, 34197, 1, "no-such-game")},
         {},
         k_udp,
         34197,
         Expected{{k_loopback, 34197}}},
        {"setting_without_target_keeps_profile_default",
         {endpoint(1, k_udp, 34197, 1, "factorio")},
         {{1, with_udp_idle({}, 15000)}},
         k_udp,
         34197,
         Expected{{k_loopback, 34197}, 15000}},
        {"udp_idle_of_the_setting",
         {endpoint(1, k_udp, 27015)},
         {{1, with_udp_idle(k_target_at_5000, 30000)}},
         k_udp,
         27015,
         Expected{{k_loopback, 5000}, 30000}},
        {"hostname_routed_by_alias",
         {hostname_endpoint(1, 25565, 31000)},
         {{1, local_setting("127.0.0.1", 25566, k_loopback)}},
         k_tcp,
         31000,
         Expected{{k_loopback, 25566}}},
        {"hostname_routed_profile_default_is_the_game_port",
         {hostname_endpoint(1, 25565, 31000)},
         {},
         k_tcp,
         31000,
         Expected{{k_loopback, 25565}}},
        {"hostname_routed_game_port_is_no_endpoint",
         {hostname_endpoint(1, 25565, 31000)},
         {},
         k_tcp,
         25565,
         Kind::no_endpoint},
        {"tcp_proxy_choice",
         {endpoint(1, k_tcp, 7777, 1, "terraria")},
         {{1, with_proxy(k_target_at_5000, config::ProxyProtocol::v1, config::UdpProxyProtocol::v2)}},
         k_tcp,
         7777,
         Expected{{k_loopback, 5000}, k_default_udp_idle_ms, config::ProxyProtocol::v1, true}},
        {"udp_proxy_choice_is_v2",
         {endpoint(1, k_udp, 27015)},
         {{1, with_proxy(k_target_at_5000, config::ProxyProtocol::v1, config::UdpProxyProtocol::v2)}},
         k_udp,
         27015,
         Expected{{k_loopback, 5000}, k_default_udp_idle_ms, config::ProxyProtocol::v2}},
        {"bedrock_udp",
         {endpoint(1, k_udp, 19132, 1, "minecraft-bedrock")},
         {},
         k_udp,
         19132,
         Expected{{k_loopback, 19132}, k_default_udp_idle_ms, config::ProxyProtocol::off, false, true}},
        {"bedrock_tcp_is_guarded",
         {endpoint(1, k_tcp, 19132, 1, "minecraft-bedrock")},
         {},
         k_tcp,
         19132,
         Expected{{k_loopback, 19132}, k_default_udp_idle_ms, config::ProxyProtocol::off, true, false}},
    };
    for (const ResolutionCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh table for each case keeps settings and records of one case out of the next.
        TunnelTable table(k_default_udp_idle_ms, c.settings);
        table.set_session_records(c.endpoints, {pool_address(k_public)});
        const Resolution resolution = resolve_local_target(table, k_public, c.protocol, c.port);
        // get_if gives null when the case holds an Expected, so the error branch is skipped for
        // it.
        if (const auto* kind = std::get_if<Kind>(&c.expected)) {
            // error() may be read only on a failed resolution, so this has to be an ASSERT. It
            // leaves the whole test, and later cases then don't run.
            ASSERT_FALSE(resolution);
            EXPECT_EQ(resolution.error().kind, *kind);
            continue;
        }
        // Guards the dereferences below in the same way, and prints the error kind as a number.
        ASSERT_TRUE(resolution) << static_cast<int>(resolution.error().kind);
        const auto& expected = std::get<Expected>(c.expected);
        EXPECT_EQ(resolution->tunnel_id, 1u);
        // The public endpoint carries the port that was asked for, not the first port of the
        // record: 27017 in offset_within_record.
        EXPECT_EQ(resolution->public_endpoint, (Ipv4Endpoint{k_public, c.port}));
        EXPECT_EQ(resolution->local, expected.local);
        EXPECT_EQ(resolution->udp_idle_ms, expected.udp_idle_ms);
        EXPECT_EQ(resolution->proxy, expected.proxy);
        EXPECT_EQ(resolution->guarded, expected.guarded);
        EXPECT_EQ(resolution->bedrock, expected.bedrock);
    }
}

// The error carries the host as it was configured, besides its kind.
TEST(ResolveLocalTarget, UnresolvedHostNamesTheConfiguredHost) {
    TunnelTable table(k_default_udp_idle_ms, {{1, local_setting("game.lan", 5000, std::nullopt)}});
    table.set_session_records({endpoint(1, k_udp, 27015)}, {pool_address(k_public)});
    const Resolution resolution = resolve_local_target(table, k_public, k_udp, 27015);
    ASSERT_FALSE(resolution);
    EXPECT_EQ(resolution.error().host, "game.lan");
}

// The question stays the same throughout, so a cache that missed a change of the table would
// repeat its previous answer and fail here.
TEST(ResolveCache, FollowsEveryChangeOfTheTable) {
    TunnelTable table(60000, {{1, k_target_at_5000}});
    table.set_session_records({endpoint(1, k_udp, 40000)}, {pool_address(k_public)});
    ResolveCache cache;
    EXPECT_EQ(cache.resolve(table, k_public, k_udp, 40000)->local.port, 5000);
    table.set_local_setting(1, local_setting("127.0.0.1", 6000, k_loopback));
    EXPECT_EQ(cache.resolve(table, k_public, k_udp, 40000)->local.port, 6000);
    // The setting has no idle time of its own, so the table's default shows through and a change
    // of it must reach the cached answer.
    table.set_default_udp_idle_ms(1000);
    EXPECT_EQ(cache.resolve(table, k_public, k_udp, 40000)->udp_idle_ms, 1000u);
    // The endpoint record is still there, but without a setting the tunnel has no target any more.
    table.replace_local_settings({});
    EXPECT_FALSE(cache.resolve(table, k_public, k_udp, 40000));
    // A failed answer must be renewed too: with the records gone the error has to become
    // no_endpoint.
    table.set_session_records({}, {});
    EXPECT_EQ(cache.resolve(table, k_public, k_udp, 40000).error().kind, Kind::no_endpoint);
}

}  // namespace
}  // namespace veskaloom::datapath
