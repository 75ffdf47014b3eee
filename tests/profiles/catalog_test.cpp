// The built-in catalogue as the program carries it, checked against the published tables.
#include "profiles/catalog.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "profiles/registry.hpp"

namespace veskaloom::profiles {
namespace {

using T = Transport;
using V = Validator;
using P = Probe;

// One expected port entry, filled by position in the table below. `count` is how many consecutive
// ports start at `port`, so {"game", 26900, 4, T::udp} stands for 26900 to 26903. Rows that stop
// after the transport expect no validation and no probe, through the defaults.
struct Entry {
    const char* name;
    u16 port;
    u16 count;
    Transport transport;
    Validator validation = V::none;
    Probe probe = P::none;
};

// One expected profile, also filled by position. The two flags are neighbours of the same type, so
// swapping them would still compile: a row ending in `true` expects matching_ports, one ending in
// `false, true` expects user_ports. A row that names a routing has to spell out both flags first.
struct Expected {
    const char* id;
    const char* name;
    u32 revision;
    std::vector<Entry> ports;
    bool matching_ports = false;
    bool user_ports = false;
    Routing routing = Routing::port;
};

// The rows stand in ascending id order because the comparison pairs them with the registry by
// index. A new profile needs its row at the sorted position and a new total in both tests that
// expect 33. The list is built on the first call and handed out by reference after that.
const std::vector<Expected>& expected_catalog() {
    static const std::vector<Expected> catalog = {
        {"7-days-to-die", "7 Days to Die", 1, {{"game", 26900, 4, T::udp}, {"info", 26900, 1, T::tcp}}},
        {"arma-3", "Arma 3", 1, {{"game", 2302, 5, T::udp}}, true},
        {"barotrauma", "Barotrauma", 1, {{"game", 27015, 1, T::udp}}},
        {"beammp",
         "BeamMP",
         1,
         {{"game", 30814, 1, T::tcp, V::none, P::tcp_connect}, {"game-udp", 30814, 1, T::udp}}},
        {"core-keeper", "Core Keeper", 1, {{"game", 27015, 1, T::udp}}},
        {"ddnet", "DDNet", 1, {{"game", 8303, 1, T::udp}}},
        {"factorio", "Factorio", 1, {{"game", 34197, 1, T::udp}}},
        {"fivem",
         "FiveM",
         1,
         {{"game", 30120, 1, T::udp}, {"data", 30120, 1, T::tcp, V::none, P::tcp_connect}}},
        {"garrys-mod", "Garry's Mod", 1, {{"game", 27015, 1, T::udp}}},
        {"generic-tcp", "Generic TCP", 1, {{"game", 0, 1, T::tcp, V::none, P::tcp_connect}}, false, true},
        {"generic-udp", "Generic UDP", 1, {{"game", 0, 1, T::udp}}, false, true},
        {"hytale", "Hytale", 1, {{"game", 5520, 1, T::udp}}},
        {"icarus", "Icarus", 1, {{"query", 27015, 1, T::udp}}},
        {"killing-floor", "Killing Floor", 1, {{"game", 7707, 2, T::udp}}},
        {"left-4-dead-2", "Left 4 Dead 2", 1, {{"game", 27015, 1, T::udp}}},
        {"luanti", "Luanti", 1, {{"game", 30000, 1, T::udp}}},
        {"minecraft-bedrock",
         "Minecraft: Bedrock Edition",
         3,
         {{"game", 19132, 1, T::tcp, V::none, P::bedrock_join}, {"play", 19132, 1, T::udp, V::stun_binding}},
         false,
         false,
         Routing::bedrock_nethernet},
        {"minecraft-java",
         "Minecraft: Java Edition",
         2,
         {{"game", 25565, 1, T::tcp, V::minecraft_java_handshake, P::minecraft_java_status}},
         false,
         false,
         Routing::minecraft_handshake},
        {"necesse", "Necesse", 1, {{"game", 14159, 1, T::udp}}},
        {"openttd", "OpenTTD", 1, {{"game", 3979, 1, T::tcp, V::none, P::tcp_connect}}},
        {"palworld", "Palworld", 1, {{"game", 8211, 1, T::udp}}},
        {"project-zomboid", "Project Zomboid", 1, {{"game", 16261, 2, T::udp}}, true},
        {"rust", "Rust", 1, {{"game", 28015, 2, T::udp}}},
        {"satisfactory",
         "Satisfactory",
         1,
         {{"game", 7777, 1, T::udp}, {"api", 7777, 1, T::tcp}, {"reliable", 7778, 1, T::tcp}},
         true},
        {"scp-secret-laboratory",
         "SCP: Secret Laboratory",
         1,
         {{"game", 7777, 1, T::udp}, {"game-tcp", 7777, 1, T::tcp}}},
        {"simple-voice-chat", "Simple Voice Chat", 1, {{"voice", 24454, 1, T::udp}}},
        {"starbound", "Starbound", 1, {{"game", 21025, 1, T::tcp, V::none, P::tcp_connect}}},
        {"team-fortress-2", "Team Fortress 2", 1, {{"game", 27015, 1, T::udp}}},
        {"terraria", "Terraria", 1, {{"game", 7777, 1, T::tcp, V::none, P::tcp_connect}}},
        {"unturned", "Unturned", 1, {{"game", 27015, 2, T::udp}}},
        {"valheim", "Valheim", 1, {{"game", 2456, 3, T::udp}}},
        {"veloren", "Veloren", 1, {{"game", 14004, 1, T::tcp, V::none, P::tcp_connect}}},
        {"vintage-story",
         "Vintage Story",
         1,
         {{"game", 42420, 1, T::tcp, V::none, P::tcp_connect}, {"game-udp", 42420, 1, T::udp}}},
    };
    return catalog;
}

// An unknown id is recorded as a failure here, so a test that expects null for a port cannot pass
// merely because the profile is missing. The check is EXPECT because gtest's fatal checks return
// without a value, which a function returning a pointer cannot do.
const Port* lookup(std::string_view id, u16 port, Transport transport) {
    const Profile* profile = find_profile(builtin_registry(), id);
    EXPECT_NE(profile, nullptr) << id;
    return profile ? find_profile_port(*profile, port, transport) : nullptr;
}

TEST(Catalog, MatchesThePublishedTables) {
    const auto profiles = builtin_registry().profiles();
    const auto& expected = expected_catalog();
    // Both sizes are fatal checks: the loop below is bounded by `expected` alone and uses the same
    // index on `profiles`.
    ASSERT_EQ(profiles.size(), 33u);
    ASSERT_EQ(expected.size(), 33u);
    EXPECT_EQ(profiles.front().id, "7-days-to-die");
    EXPECT_EQ(profiles.back().id, "vintage-story");
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const Profile& p = profiles[i];
        const Expected& e = expected[i];
        SCOPED_TRACE(e.id);
        EXPECT_EQ(p.id, e.id);
        EXPECT_EQ(p.name, e.name);
        EXPECT_EQ(p.revision, e.revision);
        EXPECT_EQ(p.stability, Stability::experimental);
        EXPECT_EQ(p.routing, e.routing);
        EXPECT_EQ(p.matching_ports, e.matching_ports);
        EXPECT_EQ(p.user_ports, e.user_ports);
        // No built-in profile uses these settings, so the table has no column for them. The first
        // profile to set one fails here; the combined condition does not tell which setting it
        // was, only the trace gives the id.
        EXPECT_FALSE(p.port_layout || p.outbound_via_tunnel || !p.outbound_exclude.empty() || p.min_agent ||
                     p.min_edge);
        EXPECT_FALSE(p.sources.empty());
        // Ports are paired by position too, so their order within a profile counts. A different
        // number of ports ends the whole test, later profiles included, since the inner loop could
        // otherwise index past the shorter list.
        ASSERT_EQ(p.ports.size(), e.ports.size());
        for (std::size_t j = 0; j < e.ports.size(); ++j) {
            const Port& port = p.ports[j];
            const Entry& want = e.ports[j];
            EXPECT_EQ(port.name, want.name);
            EXPECT_EQ(port.port, want.port);
            EXPECT_EQ(port.count, want.count);
            EXPECT_EQ(port.transport, want.transport);
            EXPECT_EQ(port.validation, want.validation);
            EXPECT_EQ(port.probe, want.probe);
            // The values from here on are the same for each port in the catalogue and so have no
            // place in Entry. An idle time must be unset on UDP ports as well as on TCP ones.
            EXPECT_TRUE(port.required);
            EXPECT_EQ(port.proxy_protocol, ProfileProxyProtocol::none);
            EXPECT_FALSE(port.udp_idle);
        }
    }
}

TEST(Catalog, SpecialSettings) {
    const Registry& registry = builtin_registry();
    const Profile* java = find_profile(registry, "minecraft-java");
    ASSERT_NE(java, nullptr);
    EXPECT_EQ(java->srv, "_minecraft._tcp");
    for (const char* id : {"minecraft-java", "minecraft-bedrock"}) {
        const Profile* p = find_profile(registry, id);
        ASSERT_NE(p, nullptr);
        // The extra parentheses keep the braced value one macro argument; the preprocessor would
        // otherwise split it at its commas.
        EXPECT_EQ(p->join, (Join{JoinAddress::host, false, std::nullopt})) << id;
    }
    // The reverse check: a profile outside the Minecraft ones that gains an SRV name or a join
    // setting fails here.
    for (const Profile& p : registry.profiles()) {
        if (p.id != "minecraft-java") {
            EXPECT_FALSE(p.srv) << p.id;
        }
        if (p.id != "minecraft-java" && p.id != "minecraft-bedrock") {
            EXPECT_FALSE(p.join) << p.id;
        }
        for (const std::string& source : p.sources) EXPECT_EQ(source.find("://"), std::string::npos) << p.id;
    }
}

TEST(Catalog, TextsAreSortedAndWrittenInFull) {
    const auto texts = builtin_profile_texts();
    ASSERT_EQ(texts.size(), 33u);
    for (std::size_t i = 0; i < texts.size(); ++i) {
        SCOPED_TRACE(texts[i].stem);
        if (i > 0) {
            // Strictly less, so two texts with the same stem fail as well as two in the wrong
            // order.
            EXPECT_LT(texts[i - 1].stem, texts[i].stem);
        }
        EXPECT_TRUE(texts[i].text.starts_with("# "));
        EXPECT_TRUE(texts[i].text.ends_with("\n"));
        EXPECT_EQ(texts[i].text.find('\r'), std::string_view::npos);
        // The newlines on both sides pin the setting to a line of its own: "# schema = 1" or
        // "schema = 10" would not match. A line before it is certain, as the text has to open with
        // a comment.
        EXPECT_NE(texts[i].text.find("\nschema = 1\n"), std::string_view::npos);
        EXPECT_NE(texts[i].text.find("\n[[ports]]\n"), std::string_view::npos);
    }
}

TEST(Catalog, PortLookups) {
    // Four ports from 26900 end at 26903, and 26904 below is the first one outside. The TCP entry
    // with the same first port has a count of 1, so 26901 is found over UDP but not over TCP.
    for (u16 port = 26900; port < 26904; ++port) {
        const Port* game = lookup("7-days-to-die", port, T::udp);
        ASSERT_NE(game, nullptr) << port;
        EXPECT_EQ(game->name, "game");
    }
    EXPECT_EQ(lookup("7-days-to-die", 26904, T::udp), nullptr);
    ASSERT_NE(lookup("7-days-to-die", 26900, T::tcp), nullptr);
    EXPECT_EQ(lookup("7-days-to-die", 26900, T::tcp)->name, "info");
    EXPECT_EQ(lookup("7-days-to-die", 26901, T::tcp), nullptr);

    // Port 7777 is listed once for each transport, so the number alone does not settle the entry:
    // TCP gives "api" and UDP gives "game".
    ASSERT_NE(lookup("satisfactory", 7778, T::tcp), nullptr);
    EXPECT_EQ(lookup("satisfactory", 7778, T::tcp)->name, "reliable");
    EXPECT_EQ(lookup("satisfactory", 7777, T::tcp)->name, "api");
    EXPECT_EQ(lookup("satisfactory", 7777, T::udp)->name, "game");
}

// Both profiles list port 0 and leave the real number to the user. Port 0 is part of the sweep, so
// the placeholder itself must not match either.
TEST(Catalog, GenericProfilesAreNeverFoundByPort) {
    for (const char* id : {"generic-tcp", "generic-udp"}) {
        const Profile* profile = find_profile(builtin_registry(), id);
        ASSERT_NE(profile, nullptr);
        // The counter is wider than a port because a u16 would wrap from 65535 to 0 and the loop
        // would never end. The fatal check stops at the first match instead of reporting up to
        // 131072 of them for one profile.
        for (u32 port = 0; port <= 65535; ++port)
            for (const Transport transport : {T::tcp, T::udp})
                ASSERT_EQ(find_profile_port(*profile, static_cast<u16>(port), transport), nullptr)
                    << id << " " << port;
    }
}

}  // namespace
}  // namespace veskaloom::profiles
