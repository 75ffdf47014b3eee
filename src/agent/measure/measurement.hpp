#pragma once
// Measurement probes: three rounds of unauthenticated pings to a set of PoP endpoints, matched
// to their pongs by a random 8-byte token, summarised per endpoint as the median round trip,
// the loss and the PoP's flag. No I/O and no clock: the caller passes the time, sends the
// datagrams it is given to the endpoints it owns, and offers received datagrams back.

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "base/bytes.hpp"
#include "base/random.hpp"

namespace veskaloom::measure {

inline constexpr std::size_t k_rounds = 3;
inline constexpr u64 k_round_ms = 300;

struct PlannedProbe {
    u64 at_ms = 0;
    std::size_t endpoint = 0;
};

struct PendingProbe {
    std::size_t endpoint = 0;
    u64 sent_ms = 0;
    std::optional<u16> expected_pop;
};

// Per endpoint; each endpoint is pinged once a round, so it has at most one sample a round.
struct EndpointProbes {
    std::optional<u16> expected_pop;  // a reply must carry this PoP id when set
    std::array<u32, k_rounds> samples_ms{};
    std::size_t sample_count = 0;
    u32 sent = 0;
    u8 flagged = 0;  // OR of the flags of the matched pongs

    std::span<const u32> samples() const { return std::span(samples_ms).first(sample_count); }
};

struct Measurement {
    std::vector<PlannedProbe> plan;  // sorted by at_ms
    std::size_t cursor = 0;          // the next probe not yet sent
    u64 end_ms = 0;                  // at_ms of the last probe; the start without endpoints
    std::vector<EndpointProbes> endpoints;
    std::unordered_map<u64, PendingProbe> pending;  // by token

    bool all_sent() const { return cursor == plan.size(); }
};

enum class ProbeStatus : u8 {
    measured = 0,
    flagged = 1,    // measured, and a matched pong carried the PoP's flag
    no_sample = 2,  // rtt_ms and loss_percent mean nothing
};

struct ProbeSummary {
    u32 rtt_ms = 0;  // the median sample
    u32 loss_percent = 0;
    ProbeStatus status = ProbeStatus::no_sample;

    bool operator==(const ProbeSummary&) const = default;
};

struct ProbeDatagram {
    std::size_t endpoint = 0;
    ByteBuffer bytes;
};

// Plans three rounds 300 ms apart; within a round the endpoints are spread evenly over the
// 300 ms in their given order. One entry of `expected_pops` per endpoint.
Measurement plan_measurement(u64 start_ms, std::span<const std::optional<u16>> expected_pops);

// The datagram of a ping probe carrying `token`; none when it cannot be encoded.
std::optional<ByteBuffer> probe_datagram(u64 token);

// The pings whose time has come, each tried once; a probe for which the random source fails
// is skipped.
std::vector<ProbeDatagram> send_due_probes(Measurement& measurement, u64 now_ms, RandomSource& random);

// True when the datagram was a pong to one of this measurement's pings.
bool record_probe_reply(Measurement& measurement, u64 now_ms, ByteView datagram);

// One summary per endpoint, in endpoint order.
std::vector<ProbeSummary> sample_summary(const Measurement& measurement);

}  // namespace veskaloom::measure
