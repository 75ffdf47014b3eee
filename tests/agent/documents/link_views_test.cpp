/*
 * Builds one status row per link by joining the link's own measurements with the PoP list and the
 * id of the active socket. Three slots cover a healthy active link, a refused one whose PoP index
 * is out of range, and one that came up later than the given time.
 */
#include <gtest/gtest.h>

#include "agent/documents/status_doc.hpp"

namespace veskaloom::documents {
namespace {

linkmgr::PopTarget pop(std::string name, u16 id, Ipv4Address addr) {
    linkmgr::PopTarget target;
    target.name = std::move(name);
    target.pop_id = id;
    target.endpoint = {addr, 7844};
    return target;
}

link::Link slot(u64 socket_id, u64 pop_index, std::optional<u16> pop_id) {
    link::LinkTarget target;
    target.id = pop_id;
    return link::Link(target, socket_id, pop_index, 0, 0);
}

TEST(LinkViews, OneRowPerSlotFromTheLinkAndTheManagersChoice) {
    const std::vector<linkmgr::PopTarget> pops = {pop("Frankfurt", 3, {198, 51, 100, 7}),
                                                  pop("Paris", 4, {198, 51, 100, 8})};
    std::vector<link::Link> links;

    // Each reference is used only until the next emplace_back, which may move the vector's
    // elements.
    link::Link& up = links.emplace_back(slot(11, 0, 3));
    up.state = link::LinkState::up;
    up.srtt = 12345;
    up.rttvar = 500;
    up.loss_permille = 12;
    up.inner_mtu = 1380;
    up.up_since = 1000;
    up.reflexive = link::ReflexiveAddress{{192, 0, 2, 9}, 40000};

    // The PoP list was replaced and shrank under this slot.
    link::Link& refused = links.emplace_back(slot(12, 5, std::nullopt));
    refused.state = link::LinkState::refused;
    refused.refusal = link::Refusal::from_status(3, proto::VersionSet{6});
    refused.draining = true;

    link::Link& early = links.emplace_back(slot(13, 1, 4));
    early.state = link::LinkState::up;
    early.srtt = 12000;
    early.up_since = 70000;  // after now

    // Socket 11 is the active one. Times are in milliseconds, so (62500 - 1000) / 1000 gives 61
    // whole seconds, and an srtt of 12345 becomes 12.345 ms.
    const std::vector<LinkView> rows = build_link_views(links, pops, 11, 62500);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0], (LinkView{3, "Frankfurt", "198.51.100.7:7844", "active", "up", 12.345, 0.5, 12, 1380,
                                 false, "192.0.2.9:40000", 61, std::nullopt}));
    // Index 5 lies past the two PoPs, so name and address stay empty.
    EXPECT_EQ(rows[1],
              (LinkView{std::nullopt, "", "", "standby", "refused", std::nullopt, std::nullopt, 0, 1400, true,
                        std::nullopt, std::nullopt, "UnsupportedVersion { pop_versions: VersionSet(6) }"}));
    EXPECT_EQ(rows[2].name, "Paris");
    EXPECT_EQ(rows[2].rtt_ms, 12.0);
    // The start 70000 is after 62500; the age must stop at 0 instead of wrapping around.
    EXPECT_EQ(rows[2].up_for_s, 0u);
    EXPECT_EQ(rows[2].role, "standby");

    EXPECT_EQ(build_link_views(links, pops, std::nullopt, 62500)[0].role, "standby") << "no active link";
    EXPECT_TRUE(build_link_views({}, pops, std::nullopt, 0).empty());
}

}  // namespace
}  // namespace veskaloom::documents
