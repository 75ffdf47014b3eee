/*
 * Checks how build_agent_report turns agent state into a size-limited report, and that the
 * report's TLV list survives encoding. A helper makes the tunnel records from a count, the table
 * test compares the built report field by field, and the second test passes a report through
 * encode_tlvs and decode_tlvs and compares what comes out.
 */
#include "agent/runtime/agent_report.hpp"

#include <gtest/gtest.h>

namespace veskaloom::runtime {
namespace {

// Ids are inserted from the highest down, yet the map iterates them in ascending order. The loop
// ends when id reaches 0, so a count of 0 gives an empty map. Id 2 gets the record {2, 2, 850}.
std::map<u64, proto::TlvRecord> checks(u64 count) {
    std::map<u64, proto::TlvRecord> tunnels;
    for (u64 id = count; id >= 1; --id) tunnels[id] = {id, static_cast<u8>(id % 3), id == 2 ? 850u : 0u};
    return tunnels;
}

TEST(AgentReport, AssembledByTheTable) {
    struct Case {
        const char* what;
        std::string system;
        u64 tunnels;
        std::optional<ReportedFailover> failover;
        std::string system_sent;
        std::size_t tunnels_sent;
        std::optional<proto::FailoverItem> failover_sent;
    };
    const std::string long_release = "linux " + std::string(70, '9');
    const std::string accented = "linux " + std::string(57, 'x') + "\xC3\xA9";  // the é straddles byte 64
    // In the failover cases the last number goes from 45999 to 45, a division by 1000 that drops
    // the rest, while 1800 passes unchanged. Both are capped at 32 bits: 2^50 / 1000 is still
    // above 0xFFFFFFFF. An absent source PoP is sent as 0.
    const Case cases[] = {
        {"plain", "linux 6.1.0-18-amd64", 2, std::nullopt, "linux 6.1.0-18-amd64", 2, std::nullopt},
        {"no tunnels", "linux 6.1", 0, std::nullopt, "linux 6.1", 0, std::nullopt},
        {"64 tunnels of 70, lowest ids", "linux", 70, std::nullopt, "linux", 64, std::nullopt},
        {"system cut to 64 bytes", long_release, 1, std::nullopt, long_release.substr(0, 64), 1,
         std::nullopt},
        {"system cut before a character", accented, 1, std::nullopt, accented.substr(0, 63), 1, std::nullopt},
        {"failover", "linux", 0, ReportedFailover{101, 102, 1800, 45999}, "linux", 0,
         proto::FailoverItem{101, 102, 1800, 45}},
        {"failover from no PoP, saturated", "linux", 0,
         ReportedFailover{std::nullopt, 7, u64{1} << 40, u64{1} << 50}, "linux", 0,
         proto::FailoverItem{0, 7, 0xFFFFFFFF, 0xFFFFFFFF}},
    };
    for (const Case& c : cases) {
        const AgentReport report = build_agent_report("0.1.0", c.system, checks(c.tunnels), c.failover);
        EXPECT_EQ(report.version, "0.1.0") << c.what;
        EXPECT_EQ(report.system, c.system_sent) << c.what;
        ASSERT_EQ(report.tunnels.size(), c.tunnels_sent) << c.what;
        for (std::size_t i = 0; i < report.tunnels.size(); ++i)
            EXPECT_EQ(report.tunnels[i].tunnel_id, i + 1) << c.what;
        EXPECT_EQ(report.failover, c.failover_sent) << c.what;
    }
}

TEST(AgentReport, ItsListEncodesEveryItem) {
    const AgentReport report =
        build_agent_report("0.1.0", "linux 6.1", checks(2), ReportedFailover{1, 2, 3, 4000});
    std::array<u8, 256> wire{};
    const auto written = proto::encode_tlvs(report.tlv_list(), wire);
    ASSERT_TRUE(written);
    // Decoding gets just the bytes written, not the zeroed rest of the buffer.
    const auto decoded = proto::decode_tlvs(ByteView(wire).first(*written));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->version, "0.1.0");
    EXPECT_EQ(decoded->system, "linux 6.1");
    ASSERT_TRUE(decoded->tunnels);
    ASSERT_EQ(decoded->tunnels->size(), 2u);
    EXPECT_EQ((*decoded->tunnels)[1], (proto::TlvRecord{2, 2, 850}));
    EXPECT_EQ(decoded->failover, (proto::FailoverItem{1, 2, 3, 4}));
}

}  // namespace
}  // namespace veskaloom::runtime
