/*
 * Checks how tunnel records and local settings become the views shown for each tunnel, and how
 * those views travel as JSON. Records and settings go into a TunnelTable, build_tunnel_views joins
 * them, and the setters for target and proxy choice change the table between two builds. The JSON
 * half works on one fixed view and its exact text, read and written in both directions, and
 * compares whole error messages including their columns.
 */
#include "agent/views/tunnel_view.hpp"

#include <gtest/gtest.h>

#include "json/record.hpp"

namespace veskaloom::views {
namespace {

using config::LocalTarget;
using config::ProxyProtocol;
using datapath::LocalSetting;
using datapath::TunnelTable;

constexpr u32 k_pool = 5;

// Builds a one-port record in the pool that table_of gives an address. Tests overwrite the
// remaining fields afterwards, such as pool_id, port_count or the texts.
proto::EndpointRecord record(u64 id, u8 protocol, u16 first_port, u16 flags = 0, u16 alias_port = 0) {
    proto::EndpointRecord r;
    r.tunnel_id = id;
    r.pool_id = k_pool;
    r.protocol = protocol;
    r.first_port = first_port;
    r.port_count = 1;
    r.alias_port = alias_port;
    r.flags = flags;
    return r;
}

TunnelTable table_of(std::vector<proto::EndpointRecord> records, std::map<u64, LocalSetting> settings = {}) {
    TunnelTable table(120000, std::move(settings));
    table.set_session_records(std::move(records), {proto::AddressRecord{k_pool, {203, 0, 113, 5}}});
    return table;
}

// The resolved address is passed apart from the host, so a case can hold a name that has not been
// resolved yet, even "localhost".
LocalSetting target(std::string host, u16 port, std::optional<Ipv4Address> resolved) {
    LocalSetting setting;
    setting.target = LocalTarget{std::move(host), port};
    setting.address = resolved;
    return setting;
}

constexpr u8 tcp = proto::k_ip_protocol_tcp;
constexpr u8 udp = proto::k_ip_protocol_udp;
constexpr u16 hostname_routed = proto::EndpointRecord::k_hostname_routed;

TEST(TunnelViews, EveryProblemBecomesTheTunnelsNote) {
    // A case pairs one record and an optional setting with the three view fields they decide. An
    // empty public_address, local or note means that the view must leave that field unset, not
    // that it goes unchecked.
    struct Case {
        std::string_view name;
        proto::EndpointRecord record;
        std::optional<LocalSetting> setting;
        std::optional<std::string> public_address;
        std::optional<std::string> local;
        std::optional<std::string> note;
    };
    proto::EndpointRecord unknown_pool = record(2, tcp, 25565);
    unknown_pool.pool_id = 99;
    // This record has two problems at once, a pool without an address and hostname routing without
    // an alias port. The expected note names the alias port, which fixes the order in which
    // problems are reported.
    proto::EndpointRecord unknown_pool_routed = record(3, tcp, 25565, hostname_routed);
    unknown_pool_routed.pool_id = 99;
    proto::EndpointRecord minecraft = record(10, tcp, 30000);
    minecraft.profile = *proto::RecordText<64>::from("minecraft-java");
    const Case cases[] = {
        {"served", record(1, tcp, 25565), target("192.168.1.20", 25565, Ipv4Address(192, 168, 1, 20)),
         "203.0.113.5:25565", "192.168.1.20:25565", std::nullopt},
        {"unknown pool", unknown_pool, std::nullopt, std::nullopt, std::nullopt, "no pool address"},
        {"unknown pool, routed without alias", unknown_pool_routed, std::nullopt, std::nullopt, std::nullopt,
         "hostname-routed without an alias port"},
        {"routed without alias", record(4, tcp, 25565, hostname_routed),
         target("localhost", 25565, std::nullopt), "203.0.113.5:25565", std::nullopt,
         "hostname-routed without an alias port"},
        {"routed by its alias port", record(5, tcp, 30000, hostname_routed, 25565),
         target("localhost", 25566, Ipv4Address(127, 0, 0, 1)), "203.0.113.5:30000", "127.0.0.1:25566",
         std::nullopt},
        {"UDP 7551", record(7, udp, 7551), target("10.0.0.5", 7551, Ipv4Address(10, 0, 0, 5)),
         "203.0.113.5:7551", std::nullopt,
         "UDP port 7551 gives out this computer's address, so it is not served"},
        {"host not resolved yet", record(8, tcp, 25565), target("gameserver.lan", 25565, std::nullopt),
         "203.0.113.5:25565", std::nullopt, "cannot resolve gameserver.lan"},
        {"no local target", record(9, tcp, 1), std::nullopt, "203.0.113.5:1", std::nullopt,
         "no local target set"},
        {"the profile's own port", minecraft, std::nullopt, "203.0.113.5:30000", "127.0.0.1:25565",
         std::nullopt},
    };
    for (const Case& c : cases) {
        std::map<u64, LocalSetting> settings;
        // Indexing the map would create an entry, so it happens only for cases with a setting. The
        // others run with no entry for their tunnel.
        if (c.setting) settings[c.record.tunnel_id] = *c.setting;
        const std::vector<TunnelView> views = build_tunnel_views(table_of({c.record}, settings));
        // This has to stop the test on a mismatch, because the lines below index the first view.
        ASSERT_EQ(views.size(), 1u) << c.name;
        EXPECT_EQ(views[0].public_address, c.public_address) << c.name;
        EXPECT_EQ(views[0].local, c.local) << c.name;
        EXPECT_EQ(views[0].note, c.note) << c.name;
    }
}

TEST(TunnelViews, CopyTheRecordAndTheTransportsProxyChoice) {
    proto::EndpointRecord minecraft = record(11, tcp, 25565, proto::EndpointRecord::k_mesh, 0);
    // Three ports still show as one public address with the first port, 25565; the count travels
    // in its own field.
    minecraft.port_count = 3;
    minecraft.label = *proto::RecordText<63>::from("Survival");
    minecraft.domain = *proto::RecordText<63>::from("mc.example.net");
    minecraft.profile = *proto::RecordText<64>::from("minecraft-java");
    const proto::EndpointRecord bedrock = record(12, udp, 19132, proto::EndpointRecord::k_proxy_v2_hint);
    const proto::EndpointRecord other = record(13, 1, 5000);  // neither TCP nor UDP shows as udp
    std::map<u64, LocalSetting> settings;
    // Both tunnels get both choices, with different values, so a view that read the wrong
    // transport would show: TCP tunnel 11 must give v1 and UDP tunnel 12 must give v2. Tunnel 13
    // has no setting and falls back to off.
    for (const u64 id : {u64{11}, u64{12}}) {
        settings[id].proxy_protocol = ProxyProtocol::v1;
        settings[id].proxy_protocol_udp = config::UdpProxyProtocol::v2;
    }

    const std::vector<TunnelView> views = build_tunnel_views(table_of({minecraft, bedrock, other}, settings));
    ASSERT_EQ(views.size(), 3u);
    // The fields are given by position, so this list must follow the declaration order of
    // TunnelView. No target was set for tunnel 11, so its local address comes from the profile.
    EXPECT_EQ(views[0], (TunnelView{11, "tcp", "203.0.113.5:25565", 3, false, "Survival", "mc.example.net",
                                    "minecraft-java", true, false, ProxyProtocol::v1, "127.0.0.1:25565",
                                    std::nullopt}));
    EXPECT_EQ(views[1].proto, "udp");
    EXPECT_TRUE(views[1].proxy_v2_hint);
    EXPECT_EQ(views[1].proxy, ProxyProtocol::v2);
    EXPECT_EQ(views[2].proto, "udp");
    EXPECT_EQ(views[2].proxy, ProxyProtocol::off);
    EXPECT_EQ(views[2].note, "no local target set");
}

TEST(TunnelLocalTarget, ResolvesLiteralsAtOnceAndKeepsTheResolutionOfTheSameHost) {
    TunnelTable table = table_of({record(1, tcp, 25565)});
    const u64 version = table.version();
    // The setter returns the target it replaced, which is nothing for a tunnel that had no
    // setting.
    EXPECT_EQ(set_tunnel_local_target(table, 1, {"gameserver.lan", 25565}), std::nullopt);
    EXPECT_GT(table.version(), version) << "the data path's cached resolutions must go";
    // local_setting gives a pointer that is dereferenced from here on, so a null must end the
    // test.
    ASSERT_NE(table.local_setting(1), nullptr);
    EXPECT_EQ(table.local_setting(1)->address, std::nullopt)
        << "host names wait for the runtime's resolution";
    EXPECT_EQ(table.local_setting(1)->proxy_protocol, ProxyProtocol::off);
    EXPECT_EQ(table.local_setting(1)->udp_idle_ms, std::nullopt);
    EXPECT_EQ(build_tunnel_views(table)[0].note, "cannot resolve gameserver.lan");

    // A copy is edited and put back whole, so the target and the other choices set so far stay as
    // they are.
    LocalSetting resolved = *table.local_setting(1);
    resolved.address = Ipv4Address(10, 0, 0, 99);  // what the runtime resolved
    table.set_local_setting(1, resolved);
    EXPECT_EQ(set_tunnel_local_target(table, 1, {"gameserver.lan", 25566}),
              (LocalTarget{"gameserver.lan", 25565}));
    EXPECT_EQ(table.local_setting(1)->target, (LocalTarget{"gameserver.lan", 25566}));
    EXPECT_EQ(table.local_setting(1)->address, Ipv4Address(10, 0, 0, 99)) << "same host, another port";
    EXPECT_EQ(build_tunnel_views(table)[0].local, "10.0.0.99:25566");

    const std::pair<std::string, std::optional<Ipv4Address>> hosts[] = {
        {"localhost", Ipv4Address(127, 0, 0, 1)},
        {"10.0.0.5", Ipv4Address(10, 0, 0, 5)},
        {"other.lan", std::nullopt},
        {"10.0.0.05", std::nullopt},
    };
    for (const auto& [host, address] : hosts) {
        set_tunnel_local_target(table, 1, {host, 7777});
        EXPECT_EQ(table.local_setting(1)->address, address) << host;
    }
}

TEST(TunnelProxyChoice, ChangesOnlyTheGivenTransport) {
    TunnelTable table = table_of({record(4, udp, 19132)});
    // No setting exists yet for tunnel 4, so this call has to create one, and it must leave the
    // target unset.
    set_tunnel_proxy_choice(table, 4, config::ProxySetting::udp(config::UdpProxyProtocol::v2));
    EXPECT_EQ(table.local_setting(4)->proxy_protocol_udp, config::UdpProxyProtocol::v2);
    EXPECT_EQ(table.local_setting(4)->proxy_protocol, ProxyProtocol::off);
    EXPECT_EQ(table.local_setting(4)->target, std::nullopt);
    EXPECT_EQ(build_tunnel_views(table)[0].proxy, ProxyProtocol::v2);
    // A TCP choice is stored even though the tunnel is UDP, and must not disturb the UDP choice.
    set_tunnel_proxy_choice(table, 4, config::ProxySetting::tcp(ProxyProtocol::v1));
    EXPECT_EQ(table.local_setting(4)->proxy_protocol, ProxyProtocol::v1);
    EXPECT_EQ(table.local_setting(4)->proxy_protocol_udp, config::UdpProxyProtocol::v2);
}

// The view and the JSON text below describe the same tunnel and must change together. The note is
// the one unset field, so the text also covers null.
const TunnelView k_served{7,           "tcp",      "203.0.113.5:25565", 1,
                          true,        "Survival", "mc.example",        "minecraft-java",
                          false,       true,       ProxyProtocol::v2,   "192.168.1.20:25565",
                          std::nullopt};
// The keys stand in the order write_text emits them. The text is 252 characters long, and an error
// column further down counts on that length.
constexpr std::string_view k_served_json =
    R"({"tunnel_id":7,"proto":"tcp","public":"203.0.113.5:25565","port_count":1,"hostname_routed":true,)"
    R"("label":"Survival","domain":"mc.example","profile":"minecraft-java","mesh":false,"proxy_v2_hint":true,)"
    R"("proxy":"v2","local":"192.168.1.20:25565","note":null})";

TEST(TunnelViewJson, WritesEveryKeyInOrderAndTheTreeSorted) {
    std::string text;
    json::write_text(tunnel_view_record(), k_served, text);
    EXPECT_EQ(text, k_served_json);
    // Going through a value tree loses the declared order, so the same view comes out with its
    // keys sorted by name.
    EXPECT_EQ(
        json::to_text(json::to_value(tunnel_view_record(), k_served)),
        R"({"domain":"mc.example","hostname_routed":true,"label":"Survival","local":"192.168.1.20:25565",)"
        R"("mesh":false,"note":null,"port_count":1,"profile":"minecraft-java","proto":"tcp",)"
        R"("proxy":"v2","proxy_v2_hint":true,"public":"203.0.113.5:25565","tunnel_id":7})");
    EXPECT_EQ(read_tunnel_view(text).value(), k_served);
}

TEST(TunnelViewJson, ReadsDefaultsAndRefusesWhatIsMissing) {
    // Keys may come in any order and the unknown key "extra" is skipped. Absent texts become
    // empty, absent flags false and the proxy off.
    const TunnelView minimal = *read_tunnel_view(R"({"port_count":2,"proto":"udp","hostname_routed":false,)"
                                                 R"("tunnel_id":8,"public":null,"extra":[1]})");
    EXPECT_EQ(minimal, (TunnelView{8, "udp", std::nullopt, 2, false, "", "", "", false, false,
                                   ProxyProtocol::off, std::nullopt, std::nullopt}));
    // An array is accepted as well, with the values in the declared order of the fields and null
    // for an unset one.
    EXPECT_EQ(
        read_tunnel_view(R"([7,"tcp","203.0.113.5:25565",1,true,"Survival","mc.example","minecraft-java",)"
                         R"(false,true,"v2","192.168.1.20:25565",null])")
            .value(),
        k_served);

    // Columns count from 1 and point at where reading stopped. The missing proto is noticed at the
    // closing brace, the 54th character, while the unknown v3 is reported at the end of its own
    // string, column 80.
    const std::pair<std::string_view, std::string_view> refused[] = {
        {R"({"tunnel_id":8,"port_count":2,"hostname_routed":false})",
         "missing field `proto` at line 1 column 54"},
        {R"([7,"tcp",null,1,true,"","","",false,false,"off",null])",
         "invalid length 12, expected struct TunnelView with 13 elements at line 1 column 53"},
        {R"({"tunnel_id":8,"proto":"udp","port_count":2,"hostname_routed":false,"proxy":"v3"})",
         "unknown variant `v3`, expected one of `off`, `v1`, `v2` at line 1 column 80"},
        {R"("tunnel")", "invalid type: string \"tunnel\", expected struct TunnelView at line 1 column 8"},
    };
    for (const auto& [text, error] : refused)
        EXPECT_EQ(read_tunnel_view(text).error().to_string(), error) << text;

    EXPECT_EQ(read_tunnel_views("[" + std::string(k_served_json) + "]")->size(), 1u);
    // One bad entry refuses the whole list, and the column counts from the start of the list: 1
    // for the bracket, 252 for the good entry and 16 for the comma and the short object make 269.
    EXPECT_EQ(
        read_tunnel_views("[" + std::string(k_served_json) + R"(,{"tunnel_id":1}])").error().to_string(),
        "missing field `proto` at line 1 column 269");
}

}  // namespace
}  // namespace veskaloom::views
