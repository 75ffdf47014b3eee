/*
 * Checks how a tunnel table is cut into session info pages and how a link puts them together
 * again. Synthetic tables of various sizes are paged, measured as encoded messages and joined back
 * for comparison with the original. The last test sends a table through the link harness and
 * expects the agent's side to report it whole.
 */
#include "edgesim/core/pop_peer.hpp"

#include <gtest/gtest.h>

#include "agent/link/link_test_support.hpp"

namespace veskaloom::edgesim {
namespace {

// Endpoint i gets tunnel id 100 + i and port 27015 + i, and takes its pool by remainder: with 14
// endpoints and 2 addresses the pools alternate 0, 1, 0, 1. `addresses` must not be zero when
// there are endpoints, and must stay within 256 for the last octet to be distinct.
TunnelTable table_with(std::size_t endpoints, std::size_t addresses) {
    TunnelTable table;
    table.id = 3;
    for (std::size_t i = 0; i < endpoints; ++i) {
        proto::EndpointRecord record;
        record.tunnel_id = 100 + i;
        record.pool_id = static_cast<u32>(i % addresses);
        record.protocol = proto::k_ip_protocol_udp;
        record.first_port = static_cast<u16>(27015 + i);
        table.endpoints.push_back(record);
    }
    for (std::size_t i = 0; i < addresses; ++i)
        table.addresses.push_back({static_cast<u32>(i), {203, 0, 113, static_cast<u8>(i)}});
    return table;
}

// Every page fits one datagram, and the pages together hold every record in order.
TEST(TunnelTablePages, FitADatagramAndHoldEveryRecord) {
    for (const auto& [endpoints, addresses] :
         {std::pair<std::size_t, std::size_t>{1, 1}, {14, 2}, {14, 24}, {3, 200}, {13, 19}, {6, 20}}) {
        const TunnelTable table = table_with(endpoints, addresses);
        const std::vector<TunnelTable::Page> pages = table.pages();
        std::vector<proto::EndpointRecord> all_endpoints;
        std::vector<proto::AddressRecord> all_addresses;
        for (const TunnelTable::Page& page : pages) {
            // The page is wrapped in its real message so that the encoded length covers the
            // surrounding fields too.
            proto::SessionInfoPage message;
            message.page_count = static_cast<u16>(pages.size());
            message.endpoints = page.endpoints;
            message.addresses = page.addresses;
            EXPECT_LE(proto::message_encoded_len(proto::Message{message}), proto::k_max_payload_len)
                << endpoints << " endpoints, " << addresses << " addresses";
            EXPECT_LE(page.endpoints.size(), table.endpoints_per_page);
            all_endpoints.insert(all_endpoints.end(), page.endpoints.begin(), page.endpoints.end());
            all_addresses.insert(all_addresses.end(), page.addresses.begin(), page.addresses.end());
        }
        // Comparing the joined lists catches lost, repeated and reordered records alike.
        EXPECT_EQ(all_endpoints, table.endpoints);
        EXPECT_EQ(all_addresses, table.addresses);
    }
    // Three pages for 14 endpoints means five or six to a page.
    EXPECT_EQ(table_with(14, 2).pages().size(), 3u) << "the endpoints decide while the addresses fit";
    // An empty table still yields one page, so there is something to send.
    EXPECT_EQ(TunnelTable{}.pages().size(), 1u);
}

// An agent's link gets the whole session info when the tunnels use many public addresses.
TEST(TunnelTablePages, ALinkCollectsAnInfoWithTwentyFourAddresses) {
    link::test::Harness h;
    const TunnelTable table = table_with(14, 24);
    // Set before the link comes up, so the table is in place when the session starts.
    h.pop.set_tunnels(table);
    h.bring_up();
    const auto infos = h.events_of<link::LinkEvent::SessionInfo>();
    // One event although the 14 endpoints take several pages: the link reports the info once, when
    // it is complete.
    ASSERT_EQ(infos.size(), 1u);
    EXPECT_EQ(infos[0].info, (proto::SessionInfo{3, table.endpoints, table.addresses, {}}));
}

}  // namespace
}  // namespace veskaloom::edgesim
