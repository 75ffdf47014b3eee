/*
 * Builds the report by copying the texts and tunnel records, within their limits, into an
 * AgentReport that owns them. tlv_list() then lays a list over that storage for sending. The
 * report must therefore outlive the list and stay unchanged while it is in use.
 */
#include "agent/runtime/agent_report.hpp"

#include <algorithm>
#include <limits>

namespace veskaloom::runtime {

namespace {

u32 saturate_u32(u64 value) {
    return static_cast<u32>(std::min<u64>(value, std::numeric_limits<u32>::max()));
}

// At most `limit` bytes, never cutting a UTF-8 character in two.
std::string_view cut_text(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return text;
    // Steps back over UTF-8 continuation bytes: with a limit of 64 and a three-byte character at
    // bytes 62 to 64, the cut moves to 62.
    std::size_t end = limit;
    while (end > 0 && (static_cast<u8>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

}  // namespace

proto::TlvList AgentReport::tlv_list() const {
    proto::TlvList list;
    list.version = version;
    list.system = system;
    list.tunnels = proto::RecordList<proto::TlvRecord>(tunnels);
    list.failover = failover;
    return list;
}

AgentReport build_agent_report(std::string_view version, std::string_view system,
                               const std::map<u64, proto::TlvRecord>& tunnels,
                               const std::optional<ReportedFailover>& failover) {
    AgentReport report;
    report.version = version;
    report.system = cut_text(system, k_max_system_text);
    for (const auto& [tunnel_id, record] : tunnels) {
        if (report.tunnels.size() == k_max_report_tunnels) break;
        report.tunnels.push_back(record);
    }
    // The gap stays in milliseconds, but the age becomes whole seconds: 90500 ms is sent as 90.
    if (failover)
        report.failover =
            proto::FailoverItem{failover->from_pop.value_or(0), failover->to_pop.value_or(0),
                                saturate_u32(failover->gap_ms), saturate_u32(failover->ago_ms / 1000)};
    return report;
}

}  // namespace veskaloom::runtime
