#pragma once
// RuntimeCommand: the one message type into the agent's main task. The socket readers, the
// status socket server, the blocking jobs, the local app server (through AgentControl) and the
// claim flow each send commands into one bounded channel; the main task handles them one at a
// time between its ticks. Only the five commands of AgentControl carry a reply.

#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "agent/config/local_target.hpp"
#include "agent/config/proxy.hpp"
#include "agent/documents/players_doc.hpp"
#include "agent/documents/status_doc.hpp"
#include "agent/guard/target_guard.hpp"
#include "agent/history/link_history.hpp"
#include "agent/poplist/pop_list_fetch.hpp"
#include "agent/runtime/player_log.hpp"
#include "agent/runtime/status_server.hpp"
#include "agent/state/claim.hpp"
#include "base/async/oneshot.hpp"
#include "base/bytes.hpp"
#include "base/ipv4.hpp"

namespace veskaloom::runtime {

inline constexpr std::size_t k_command_channel_capacity = 4096;

// One datagram from a link's socket; `socket_id` is the link's id.
struct LinkDatagram {
    ByteBuffer data;
    u64 socket_id = 0;
};

// One datagram from the measurement socket, with its sender.
struct MeasureDatagram {
    ByteBuffer data;
    Ipv4Endpoint source;
};

// The outcome of a check of a tunnel's local game server.
enum class ServerCheckState : u8 {
    unknown = 0,
    reachable = 1,
    unreachable = 2,
};

struct LocalServerCheck {
    bool connected = false;  // a TCP connection to the target was made
    u32 connect_us = 0;      // its connect time, when connected
    u64 tunnel_id = 0;
    ServerCheckState state = ServerCheckState::unknown;
    u8 detail = 0;  // carried along unchanged
    // The target that was checked: a check of a target the tunnel no longer has is stale.
    Ipv4Endpoint target;
};

struct GuardProbeResult {
    guard::GuardTarget target;
    guard::ProbeOutcome outcome = guard::ProbeOutcome::answering;
};

struct TargetResolution {
    u64 tunnel_id = 0;
    std::optional<Ipv4Address> address;  // none: the name did not resolve
};

struct TargetsResolved {
    std::vector<TargetResolution> targets;  // in the order asked
};

using PopListFetched = poplist::PopListFetched;

// A location choice as the app names it: by the id of a PoP in each location.
struct PickedLocations {
    enum class Kind : u16 { primary = 0, primary_and_backup = 1, automatic = 2 };

    Kind kind = Kind::automatic;
    u16 primary = 0;
    u16 backup = 0;  // primary_and_backup only
};

// How a location choice ended.
enum class ChooseResult : u8 {
    unknown_location = 0,  // the PoPs are fixed, or no PoP has the given id
    same_place = 1,        // the backup stands at the primary's place
    save_failed = 2,       // locations.toml could not be written; nothing changed
    gone = 254,            // the runtime has stopped (given by AgentControl only)
    done = 255,
};

// Where the app may pick locations: not at all (fixed PoPs), or a PoP id per location.
struct LocationPick {
    bool choosable = false;
    bool automatic = false;
    std::optional<u16> primary;
    std::optional<u16> backup;

    bool operator==(const LocationPick&) const = default;
};

// Both documents and what the local app's views read besides them, at one moment.
struct RuntimeSnapshot {
    documents::Status status;
    documents::PlayersDoc players;
    std::map<u64, u64> players_per_server;  // tunnel id to distinct player addresses
    // "reachable", "unreachable", "unknown", or "bedrock" when the guard found a join API.
    std::map<u64, std::string> server_checks;
    std::map<u16, std::string> pop_names;
    std::map<u16, std::string> pop_places;  // only PoPs with a place
    // By each link's PoP address, "a.b.c.d:port".
    std::map<std::string, history::History> link_history;
    LocationPick locations;
    bool claimed = false;
};

struct Ack {};

struct Snapshot {
    async::OneShotSender<RuntimeSnapshot> reply;
};

struct SetLocalTarget {
    config::LocalTarget target;
    u64 tunnel_id = 0;
    async::OneShotSender<Ack> reply;
};

struct SetProxyProtocol {
    u64 tunnel_id = 0;
    config::ProxySetting setting;
    async::OneShotSender<Ack> reply;
};

struct ChooseLocations {
    PickedLocations choice;
    async::OneShotSender<ChooseResult> reply;
};

struct ServerPlayers {
    u64 server_id = 0;  // a tunnel id
    u64 limit = 0;
    async::OneShotSender<PlayerVisits> reply;
};

struct Claimed {
    state::ClaimRecord claim;  // as just saved to claim.toml
};

struct RuntimeCommand {
    using Value = std::variant<LinkDatagram, MeasureDatagram, StatusQuery, LocalServerCheck, GuardProbeResult,
                               TargetsResolved, PopListFetched, Snapshot, SetLocalTarget, SetProxyProtocol,
                               ChooseLocations, ServerPlayers, Claimed>;

    template <typename T>
    requires std::constructible_from<Value, T&&> RuntimeCommand(T&& command)
        : value(std::forward<T>(command)) {}

    Value value;
};

}  // namespace veskaloom::runtime
