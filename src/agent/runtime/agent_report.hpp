#pragma once
// The agent report: the TLV list the runtime sends to the active PoP every 30 s, and at once
// after a failover, a claim or a changed server check. It tells the edge the agent's version,
// its system, how each tunnel's local game server answers, and the last failover.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proto/records.hpp"
#include "proto/tlv.hpp"

namespace veskaloom::runtime {

inline constexpr std::size_t k_max_report_tunnels = 64;
inline constexpr std::size_t k_max_system_text = 64;

struct ReportedFailover {
    std::optional<u16> from_pop;
    std::optional<u16> to_pop;
    u64 gap_ms = 0;
    u64 ago_ms = 0;
};

struct AgentReport {
    std::string version;
    std::string system;
    std::vector<proto::TlvRecord> tunnels;
    std::optional<proto::FailoverItem> failover;

    // The list to send; it points into this report.
    proto::TlvList tlv_list() const;
};

// `tunnels` by tunnel id: the server check's state and the local connect time in µs when the
// quality tracker holds a fresh one (else 0). At most 64 tunnels, the lowest ids; the system
// text cut to 64 bytes; the failover's numbers saturated to 32 bits (absent PoPs as 0).
AgentReport build_agent_report(std::string_view version, std::string_view system,
                               const std::map<u64, proto::TlvRecord>& tunnels,
                               const std::optional<ReportedFailover>& failover);

}  // namespace veskaloom::runtime
