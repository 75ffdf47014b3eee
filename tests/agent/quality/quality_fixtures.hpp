#pragma once
// Small fixtures for the quality tests: player samples as a PoP sends them, report parts and
// the data path's flow table.

#include <map>
#include <vector>

#include "agent/quality/quality_tracker.hpp"

namespace veskaloom::quality::test {

inline constexpr u16 k_pop = 3;  // the reporting PoP
inline constexpr u16 k_other_pop = 4;

// The flow of player n (198.51.100.n:50000 to 203.0.113.5:25565) over `protocol`.
inline FlowKey flow(u8 n, u8 protocol = proto::k_ip_protocol_tcp) {
    return {Ipv4Address(198, 51, 100, n), 50000, Ipv4Address(203, 0, 113, 5), 25565, protocol};
}

// A sample of a flow, entering and reported by k_pop, with no values.
inline proto::PlayerSample sample_of(const FlowKey& key) {
    proto::PlayerSample sample;
    sample.player_ip = key.player_ip;
    sample.player_port = key.player_port;
    sample.public_ip = key.public_ip;
    sample.public_port = key.public_port;
    sample.protocol = key.protocol;
    sample.entry_pop = k_pop;
    sample.via_pop = k_pop;
    return sample;
}

inline link::LinkEvent::ReportPart part_of(std::vector<proto::PlayerSample> samples, u32 report = 1,
                                           u8 index = 0, u8 count = 1, bool incomplete = false) {
    return {std::move(samples), report, index, count, incomplete};
}

// A data path flow table without a per-tunnel cap that matters here.
inline datapath::FlowTable flow_table() { return datapath::FlowTable(1 << 20, 0); }

}  // namespace veskaloom::quality::test
