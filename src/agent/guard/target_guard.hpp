#pragma once
// Keeps players of a port-routed TCP tunnel away from a local target that answers an HTTP join
// request, as a Minecraft: Bedrock server does: its answer would give players this computer's
// address. One record per local target holds the last probe outcome; packets that need a fresh
// outcome wait in the record until the probe answers. Pure: every call takes `now` (ms).

#include <optional>
#include <unordered_map>
#include <vector>

#include "agent/config/proxy.hpp"
#include "base/bytes.hpp"
#include "base/ipv4.hpp"

namespace veskaloom::guard {

// The local target a guard record keys on and a probe connects to. 0.0.0.0 stands for this
// computer (the probe connects to 127.0.0.1). The tunnel and the PROXY choice ride along: the
// choice decides the header the probe sends first.
struct GuardTarget {
    u64 tunnel_id = 0;
    Ipv4Endpoint local;
    config::ProxyProtocol proxy = config::ProxyProtocol::off;

    bool operator==(const GuardTarget&) const = default;
};

enum class ProbeOutcome : u8 {
    answering = 0,          // accepted TCP and did not answer like a join API
    join_api = 1,           // answered a join request
    connect_failed = 2,     // the connection (or the probe header) failed
    connect_timed_out = 3,  // the connection (or the probe header) timed out
};

enum class GuardVerdict : u8 { pass = 0, waiting = 1, refused = 2 };

struct WaitingPacket {
    u16 pop_id = 0;  // of the link the packet came over; 0 when not known
    ByteBuffer packet;

    bool operator==(const WaitingPacket&) const = default;
};

struct ProbeResultHandling {
    bool newly_refused = false;  // the target has just been found to answer join requests
    std::vector<WaitingPacket> packets;
};

// A join request: "GET /v1/join" or "POST /v1/join" at the start of the payload, byte-exact.
bool is_join_request(ByteView payload);

class TargetGuard {
public:
    static constexpr std::size_t k_max_records = 4096;
    static constexpr std::size_t k_max_waiting_per_record = 32;
    static constexpr std::size_t k_max_waiting = 256;
    static constexpr u64 k_record_idle_ms = 300000;
    static constexpr u64 k_probe_repeat_ms = 10000;
    static constexpr u64 k_pass_refresh_ms = 60000;
    static constexpr u64 k_pass_expiry_ms = 300000;
    static constexpr u64 k_join_pass_ms = 2000;
    static constexpr u64 k_join_refusal_ms = 5000;
    static constexpr u64 k_failure_refusal_ms = 1000;

    // Whether a player packet for the target passes, waits for a probe or is refused. Only a
    // packet that opens a flow or carries a join request looks at the target's record; a
    // waiting packet is kept (copied) while its record and the guard have room.
    GuardVerdict admit_to_target(u64 now, const GuardTarget& target, bool opens_flow, ByteView payload,
                                 u16 pop_id, ByteView packet);
    // The runtime's check of a guarded tunnel's target on every tick: asks for a probe unless
    // the target holds a pass.
    void check_target_guard(u64 now, const GuardTarget& target);
    // Stores a probe's outcome and hands back the packets that waited for it, in arrival order.
    // A result for a target without a record, or probed with another PROXY choice, is ignored.
    ProbeResultHandling record_probe_outcome(u64 now, const GuardTarget& target, ProbeOutcome outcome);
    // A player connection to `local` could not reach it: a target with a record is refused for a
    // while, as after a failed probe. Nothing for a target without a record.
    void record_connect_failure(u64 now, Ipv4Endpoint local);
    // The probes asked for since the last call, in request order.
    std::vector<GuardTarget> take_probe_requests();
    // Drops records unused for 300000 ms or more, with their waiting packets.
    void expire_target_records(u64 now);
    // Withdraws the passes of the tunnel's targets, so that the next new connection waits for
    // a fresh probe.
    void forget_target_passes(u64 tunnel_id);

    std::size_t record_count() const { return records_.size(); }
    std::size_t waiting_total() const { return waiting_total_; }
    // The stored outcome of a target, nothing when it has none (or no record).
    std::optional<ProbeOutcome> outcome_of(Ipv4Endpoint local) const;

private:
    struct Record {
        GuardTarget target;
        std::optional<ProbeOutcome> outcome;
        u64 outcome_at = 0;
        std::optional<u64> probe_requested_at;
        std::vector<WaitingPacket> waiting;
        u64 last_used = 0;
    };

    Record* guard_record(u64 now, const GuardTarget& target);
    void request_target_probe(u64 now, Record& record);
    void evict_idle(u64 now);

    std::unordered_map<Ipv4Endpoint, Record> records_;
    std::vector<GuardTarget> probe_requests_;
    std::size_t waiting_total_ = 0;
};

}  // namespace veskaloom::guard
