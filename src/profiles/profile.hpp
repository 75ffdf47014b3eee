/*
 * Holds the data model a profile document is read into, and ties each enumeration to a table of
 * TOML names so that reading, writing and messages share one spelling. A Profile owns its strings,
 * ports and join settings, and its defaulted equality compares them all member by member. The
 * types check nothing themselves: ranges and forbidden combinations are left to validate_profile.
 * The two text parsers serve the fields whose TOML form is a string but whose value is numeric.
 */
#pragma once
// A game profile, schema 1: one game's identity, routing, port entries, join instructions
// and sources, as read from its TOML document. Profiles are plain immutable values.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "base/result.hpp"

namespace veskaloom::profiles {

// The only schema, and the highest this build understands.
inline constexpr std::int64_t k_highest_schema = 1;

// Enumerators here count up from 0 without gaps, because toml_name and the reader use the number
// as a position in the name table. A new value must go at the same place in both lists, or names
// shift onto the wrong values.
enum class Transport : std::uint8_t { tcp, udp };
enum class Routing : std::uint8_t { port, minecraft_handshake, bedrock_nethernet };
enum class Stability : std::uint8_t { experimental, beta, stable };
enum class PortLayout : std::uint8_t { independent, fixed_offsets };
enum class OutboundSet : std::uint8_t { steam_sdr, playfab };
enum class Validator : std::uint8_t { none, minecraft_java_handshake, stun_binding, steam_a2s };
enum class Probe : std::uint8_t { none, tcp_connect, minecraft_java_status, bedrock_join, steam_a2s_info };
enum class ProfileProxyProtocol : std::uint8_t { none, v2 };
enum class JoinAddress : std::uint8_t { host, host_port };

// The TOML names of each enumeration's values, in declaration order.
template <typename E>
struct EnumNames;

// The table's length is deduced from the names given, so nothing here compares it with the number
// of enumerators.
#define VK_PROFILE_ENUM_NAMES(E, ...)                                                 \
    template <>                                                                       \
    struct EnumNames<E> {                                                             \
        static constexpr auto names = std::to_array<std::string_view>({__VA_ARGS__}); \
    };
VK_PROFILE_ENUM_NAMES(Transport, "tcp", "udp")
VK_PROFILE_ENUM_NAMES(Routing, "port", "minecraft-handshake", "bedrock-nethernet")
VK_PROFILE_ENUM_NAMES(Stability, "experimental", "beta", "stable")
VK_PROFILE_ENUM_NAMES(PortLayout, "independent", "fixed-offsets")
VK_PROFILE_ENUM_NAMES(OutboundSet, "steam-sdr", "playfab")
VK_PROFILE_ENUM_NAMES(Validator, "none", "minecraft-java-handshake", "stun-binding", "steam-a2s")
VK_PROFILE_ENUM_NAMES(Probe, "none", "tcp-connect", "minecraft-java-status", "bedrock-join", "steam-a2s-info")
VK_PROFILE_ENUM_NAMES(ProfileProxyProtocol, "none", "v2")
VK_PROFILE_ENUM_NAMES(JoinAddress, "host", "host-port")
#undef VK_PROFILE_ENUM_NAMES

// The value's TOML name, which is also how messages show it.
template <typename E>
constexpr std::string_view toml_name(E value) {
    // There is no bounds check at run time, so the value must be a declared enumerator.
    // Routing::minecraft_handshake is 1 and picks "minecraft-handshake".
    return EnumNames<E>::names[static_cast<std::size_t>(value)];
}

struct ProfileVersion {
    u32 major = 0;
    u32 minor = 0;
    u32 patch = 0;

    bool operator==(const ProfileVersion&) const = default;
};

struct Port {
    std::string name = "game";
    // Validation allows 0 only with user_ports = true, and then demands it.
    u16 port = 0;
    // How many consecutive ports the entry covers, starting at port: 27015 with count 3 means
    // 27015 to 27017.
    u16 count = 1;
    Transport transport = Transport::tcp;
    bool required = true;
    Validator validation = Validator::none;
    Probe probe = Probe::none;
    ProfileProxyProtocol proxy_protocol = ProfileProxyProtocol::none;
    // Validation accepts it only on udp entries, from 1 to 86400.
    std::optional<u64> udp_idle;  // whole seconds

    bool operator==(const Port&) const = default;
};

struct Join {
    JoinAddress address = JoinAddress::host;
    bool steam_connect = false;
    std::optional<std::string> help;

    bool operator==(const Join&) const = default;
};

struct Profile {
    u16 schema = 1;
    std::string id;
    std::string name;
    u32 revision = 1;
    Stability stability = Stability::experimental;
    Routing routing = Routing::port;
    bool matching_ports = false;
    // Kept unset when absent, so validation can tell an explicit "independent", which clashes with
    // matching_ports, from no choice at all.
    std::optional<PortLayout> port_layout;
    bool outbound_via_tunnel = false;
    std::vector<OutboundSet> outbound_exclude;
    bool user_ports = false;
    std::optional<std::string> srv;
    std::optional<Join> join;
    std::vector<std::string> sources;
    std::optional<ProfileVersion> min_agent;
    std::optional<ProfileVersion> min_edge;
    std::vector<Port> ports;

    bool operator==(const Profile&) const = default;
};

// "MAJOR.MINOR.PATCH", three decimal numbers of 32 bits each.
Result<ProfileVersion> parse_version_text(std::string_view text);

// Whole seconds from "30s", "5m" or "1h".
Result<u64> parse_duration_text(std::string_view text);

}  // namespace veskaloom::profiles
