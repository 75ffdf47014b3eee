#pragma once
// What the PoPs tell agents about the players that reach them through the player bridge: every
// player flow seen in the packets that pass the simulator, with its round trip, filed as the
// player samples of a player report.
//
// The round trip of a TCP player is measured at its handshake: from the agent's SYN-ACK on its
// way to the player to the player's first ACK after it. A configured figure takes its place
// (and is the only one a UDP player gets). Times are microseconds on the simulator's clock.

#include <map>
#include <optional>
#include <vector>

#include "base/bytes.hpp"
#include "base/ipv4.hpp"
#include "proto/control.hpp"
#include "proto/records.hpp"

namespace veskaloom::edgesim {

struct ReportSettings {
    u64 interval_ms = 0;  // how often the PoP serving the active link reports; 0: never
    u32 rtt_ms = 0;       // the player round trip reported; 0: as measured at the TCP handshake
    u32 jitter_ms = 0;    // the jitter reported; 0: none
    u64 idle_ms = 30000;  // a player silent this long is no longer reported
    bool operator==(const ReportSettings&) const = default;
};

// One player flow: the player's endpoint and the tunnel's public endpoint it went to.
struct PlayerFlow {
    Ipv4Endpoint player;
    Ipv4Endpoint public_endpoint;
    u8 protocol = proto::k_ip_protocol_tcp;
    auto operator<=>(const PlayerFlow&) const = default;
};

struct PlayerRecord {
    u64 first_seen_us = 0;
    u64 last_seen_us = 0;
    u64 bytes_from_player = 0;
    u64 bytes_to_player = 0;
    std::optional<u64> syn_ack_at_us{};  // the agent's SYN-ACK left, the player's ACK is due
    u32 rtt_us = 0;                      // measured; 0 until then
    u64 rtt_at_us = 0;
};

// One report's samples and how they are split into parts.
struct PlayerReport {
    u32 sequence = 0;
    std::vector<proto::PlayerSample> samples{};  // at most 8 parts' worth
    bool truncated = false;                      // more players than the parts hold

    // The parts, as views into `samples`: at least one, even for no players.
    std::vector<proto::PlayerReportPart> parts() const;
};

class PlayerLedger {
public:
    explicit PlayerLedger(ReportSettings settings) : settings_(settings) {}

    const ReportSettings& settings() const { return settings_; }
    const std::map<PlayerFlow, PlayerRecord>& players() const { return players_; }

    // A packet from a player on its way to an agent.
    void from_player(u64 now_us, ByteView packet);
    // A packet from an agent on its way to a player.
    void to_player(u64 now_us, ByteView packet);

    // The next report of PoP `pop_id`, which carries the players itself, after dropping the
    // players silent for longer than the idle time.
    PlayerReport report(u64 now_us, u16 pop_id);

private:
    proto::PlayerSample sample_of(u64 now_us, u16 pop_id, const PlayerFlow& flow,
                                  const PlayerRecord& record) const;

    ReportSettings settings_;
    std::map<PlayerFlow, PlayerRecord> players_;
    u32 sequence_ = 0;
};

}  // namespace veskaloom::edgesim
