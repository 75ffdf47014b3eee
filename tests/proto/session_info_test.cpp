/*
 * Checks how session info is encoded into pages, decoded again, joined from pages that come out of
 * order, and used to map a destination port to a tunnel. The codec tests go from records to bytes
 * and back, then feed hand-written hex bodies to the decoder for shorter layouts and refusals. The
 * collector tests hand pages to a SessionInfoCollector, which gives the whole info once no page is
 * missing, and ask it in between which pages it lacks. The port mapping test works on plain record
 * arrays, without pages.
 */
#include "proto/session_info.hpp"

#include <gtest/gtest.h>

#include <array>

#include "codec_test_support.hpp"

namespace veskaloom::proto {
namespace {

using test::hex;

// An alias of 0 stands for no alias port. The flags field is set outright, so a record has the
// hostname-routed flag or no flag at all.
EndpointRecord endpoint(u64 tunnel, u32 pool, u8 protocol, u16 first, u16 count, u16 alias = 0,
                        bool hostname_routed = false) {
    EndpointRecord r;
    r.tunnel_id = tunnel;
    r.pool_id = pool;
    r.protocol = protocol;
    r.first_port = first;
    r.port_count = count;
    r.alias_port = alias;
    r.flags = hostname_routed ? EndpointRecord::k_hostname_routed : 0;
    return r;
}

// The buffer has exactly the length that the size function gives, with no spare room to hide a
// size function that counts too little. The whole buffer is returned, not cut to the number of
// bytes written.
ByteBuffer encode_page(const SessionInfoPage& page) {
    ByteBuffer out(session_info_page_encoded_len(page));
    auto written = encode_session_info_page(page, out);
    EXPECT_TRUE(written.has_value());
    return out;
}

TEST(SessionInfoPage, RoundTripAndOlderLayouts) {
    std::array<EndpointRecord, 2> endpoints = {endpoint(1, 9, 6, 25565, 1), endpoint(2, 9, 17, 19132, 10)};
    // The shortest allowed record, 21 bytes, has no room for a label, so setting one makes the
    // round trip cover the longer part of the record too.
    endpoints[0].label = *RecordText<63>::from("survival");
    const std::array<AddressRecord, 1> addresses = {AddressRecord{9, {192, 0, 2, 1}}};
    const std::array<IpRecord, 1> ips = {IpRecord::from_ipv4(4, {198, 51, 100, 2})};
    const SessionInfoPage page{0x1234, 1, 3, endpoints, addresses, ips};

    const ByteBuffer body = encode_page(page);
    // The page header takes 13 bytes: version 1, id 8, index 2, count 2. Each of the three arrays
    // starts with 3 bytes, a 2-byte record count and a 1-byte stride. With records of 211, 8 and
    // 24 bytes the sum is 13 + 425 + 11 + 27 = 476.
    EXPECT_EQ(body.size(), 13u + 3 + 2 * 211 + 3 + 8 + 3 + 24);
    auto decoded = decode_session_info_page(body);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->id, 0x1234u);
    EXPECT_EQ(decoded->page_index, 1);
    EXPECT_EQ(decoded->page_count, 3);
    EXPECT_EQ(decoded->endpoints.to_vector(),
              std::vector<EndpointRecord>(endpoints.begin(), endpoints.end()));
    EXPECT_EQ(decoded->addresses.to_vector(), std::vector<AddressRecord>(addresses.begin(), addresses.end()));
    EXPECT_EQ(decoded->ips.to_vector(), std::vector<IpRecord>(ips.begin(), ips.end()));

    // A page that ends after the pool address records has no IP records.
    const ByteBuffer short_page = hex("01 0000000000000001 0000 0001 0000d3 0001 08 00000009c0000201");
    auto without_ips = decode_session_info_page(short_page);
    ASSERT_TRUE(without_ips.has_value());
    EXPECT_TRUE(without_ips->ips.empty());
    EXPECT_EQ(without_ips->addresses.size(), 1u);
}

TEST(SessionInfoPage, DecodeRefusals) {
    struct Case {
        const char* name;
        const char* body;
        const char* error;
    };
    // The stride cases have a record count of 0, so the stride must be checked even when there is
    // no record to read with it. Each is one below the smallest allowed: 0x14 = 20 against 21, 7
    // against 8, 0x17 = 23 against 24. The last case has one record at the smallest endpoint
    // stride, 0x15 = 21, and gets as far as its port count of 0.
    const Case cases[] = {
        {"empty", "", "message truncated"},
        {"version 2", "02 0000000000000001 0000 0001", "unsupported format version 2"},
        {"header ends early", "01 0000000000000001 0000 00", "message truncated"},
        {"index equals count", "01 0000000000000001 0001 0001 000000 000000",
         "invalid field: session info page"},
        {"count 0", "01 0000000000000001 0000 0000 000000 000000", "invalid field: session info page"},
        {"endpoint stride 20", "01 0000000000000001 0000 0001 000014 000008",
         "invalid field: record stride too small"},
        {"address stride 7", "01 0000000000000001 0000 0001 0000d3 000007",
         "invalid field: record stride too small"},
        {"IP stride 23", "01 0000000000000001 0000 0001 0000d3 000008 000017",
         "invalid field: record stride too small"},
        {"IP array header cut", "01 0000000000000001 0000 0001 0000d3 000008 00", "message truncated"},
        {"bad endpoint record",
         "01 0000000000000001 0000 0001 000115 0000000000000001 00000009 06 0001 0000 0000 0000 000008",
         "invalid field: endpoint port_count zero"},
    };
    for (const auto& c : cases) {
        auto page = decode_session_info_page(hex(c.body));
        ASSERT_FALSE(page.has_value()) << c.name;
        EXPECT_EQ(page.error().text(), c.error) << c.name;
    }

    SessionInfoPage page;
    page.page_count = 0;
    // A header and three empty arrays take 13 + 3 * 3 = 22 bytes, so the refusals below come from
    // the page numbers and not from a lack of room.
    ByteBuffer out(100);
    EXPECT_EQ(encode_session_info_page(page, out).error().text(), "invalid field: session info page");
    page.page_count = 2;
    // Page indexes start at 0, so with a count of 2 the last valid index is 1.
    page.page_index = 2;
    EXPECT_EQ(encode_session_info_page(page, out).error().text(), "invalid field: session info page");
}

// Builds a page without going through the codec, so that the collector can be given page numbers
// the decoder refuses, such as a count of 0 or index 3 of 3.
SessionInfoPage page_of(u64 id, u16 index, u16 count, std::span<const EndpointRecord> endpoints = {}) {
    return SessionInfoPage{id, index, count, endpoints, {}, {}};
}

TEST(SessionInfoCollector, ReassemblesInPageOrder) {
    const std::array<EndpointRecord, 1> first = {endpoint(1, 1, 6, 100, 1)};
    const std::array<EndpointRecord, 1> second = {endpoint(2, 1, 6, 200, 1)};
    SessionInfoCollector collector;
    // No missing pages can mean that nothing was collected yet as well as that the info is
    // complete, so an empty result alone does not prove completeness.
    EXPECT_TRUE(missing_session_info_pages(collector).empty());

    // Page 1 comes first on purpose: the joined endpoints must follow the page index and not the
    // order of arrival, so tunnel 1 from page 0 stands before tunnel 2.
    EXPECT_FALSE(collect_session_info_pages(collector, page_of(5, 1, 2, second)).has_value());
    EXPECT_EQ(missing_session_info_pages(collector), std::vector<u16>{0});
    auto info = collect_session_info_pages(collector, page_of(5, 0, 2, first));
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->id, 5u);
    ASSERT_EQ(info->endpoints.size(), 2u);
    EXPECT_EQ(info->endpoints[0].tunnel_id, 1u);
    EXPECT_EQ(info->endpoints[1].tunnel_id, 2u);
    EXPECT_TRUE(missing_session_info_pages(collector).empty());

    // The collector keeps its pages: a repeat gives the whole again.
    EXPECT_TRUE(collect_session_info_pages(collector, page_of(5, 1, 2, second)).has_value());
}

TEST(SessionInfoCollector, NewerIdResetsOlderIsIgnored) {
    SessionInfoCollector collector;
    EXPECT_FALSE(collect_session_info_pages(collector, page_of(5, 1, 2)).has_value());
    // Id 6 is newer than 5, so the half-collected info 5 is dropped. Holding only index 2 of 3
    // leaves pages 0 and 1 missing.
    EXPECT_FALSE(collect_session_info_pages(collector, page_of(6, 2, 3)).has_value());
    EXPECT_EQ(collector.id(), 6u);
    EXPECT_EQ(missing_session_info_pages(collector), (std::vector<u16>{0, 1}));
    // Page 0 of the older info does not complete anything.
    EXPECT_FALSE(collect_session_info_pages(collector, page_of(5, 0, 2)).has_value());
    EXPECT_EQ(collector.id(), 6u);
    // Same id with another page count starts over.
    EXPECT_FALSE(collect_session_info_pages(collector, page_of(6, 0, 2)).has_value());
    // Page 2 of the three-page set is gone and page 0 of the new two-page set is held, so just
    // page 1 is missing.
    EXPECT_EQ(missing_session_info_pages(collector), std::vector<u16>{1});
    EXPECT_TRUE(collect_session_info_pages(collector, page_of(6, 1, 2)).has_value());
}

TEST(SessionInfoCollector, IgnoresOutOfRangePages) {
    SessionInfoCollector collector;
    // The three refusals are a count of 0, a count above the limit and an index equal to the
    // count. A refused page must not set the collector's id either, which is why it is still unset
    // afterwards.
    EXPECT_FALSE(collect_session_info_pages(collector, page_of(5, 0, 0)).has_value());
    EXPECT_FALSE(collect_session_info_pages(collector, page_of(5, 0, 4097)).has_value());
    EXPECT_FALSE(collect_session_info_pages(collector, page_of(5, 3, 3)).has_value());
    EXPECT_FALSE(collector.id().has_value());
    // An info of one page is complete at once, and the same id 5 still works after the refused
    // pages that carried it.
    EXPECT_TRUE(collect_session_info_pages(collector, page_of(5, 0, 1)).has_value());
}

// A page body of `records` endpoint records of the minimum 21 bytes and no other records.
ByteBuffer short_record_page(u16 index, u16 count, u16 records) {
    // The body is built with zeros for the numbers, which are then stored at fixed offsets: index
    // at 9 (after version and id), page count at 11, record count at 13. A finished body has 22 +
    // 21 * records bytes, 1366 for 64 records.
    ByteBuffer body = hex("01 0000000000000007");
    const ByteBuffer header = hex("0000 0000");
    body.insert(body.end(), header.begin(), header.end());
    store_be16(body.data() + 9, index);
    store_be16(body.data() + 11, count);
    const ByteBuffer array_header = hex("0000 15");
    body.insert(body.end(), array_header.begin(), array_header.end());
    store_be16(body.data() + 13, records);
    for (u16 i = 0; i < records; ++i) {
        const ByteBuffer record = hex("0000000000000001 00000009 06 6000 0001 0000 0000");
        body.insert(body.end(), record.begin(), record.end());
        // The first port follows the tunnel id (8), pool id (4) and protocol (1), so it lies 13
        // bytes into the 21-byte record, 8 before its end. Counting up from 10000 makes the
        // records of a page distinguishable.
        store_be16(body.data() + body.size() - 8, static_cast<u16>(10000 + i));  // first port
    }
    const ByteBuffer no_addresses_or_ips = hex("0000 08 0000 18");
    body.insert(body.end(), no_addresses_or_ips.begin(), no_addresses_or_ips.end());
    return body;
}

// Until the info is complete the collector holds the bytes that came in, not decoded records
// (which take ten times the room of a minimum-size endpoint record).
TEST(SessionInfoCollector, HoldsTheReceivedBytesUntilComplete) {
    constexpr u16 k_records = 64;
    SessionInfoCollector collector;
    std::size_t received = 0;
    // Stops one page short of the full count, so the info never completes and the collector has to
    // keep what it was given.
    for (u16 index = 0; index + 1 < k_max_session_info_pages; ++index) {
        const ByteBuffer body = short_record_page(index, k_max_session_info_pages, k_records);
        const auto page = decode_session_info_page(body);
        ASSERT_TRUE(page.has_value());
        EXPECT_FALSE(collect_session_info_pages(collector, *page).has_value());
        // The 13-byte page header is not counted as held, just the arrays: 1366 - 13 = 1353 bytes
        // for each page.
        received += body.size() - 13;
    }
    EXPECT_EQ(collector.pages_held(), k_max_session_info_pages - 1u);
    EXPECT_EQ(collector.bytes_held(), received);
    const std::size_t as_records = collector.pages_held() * k_records * sizeof(EndpointRecord);
    // A page holds 1353 bytes against 64 * sizeof(EndpointRecord) when decoded, so this passes
    // only while the struct has at least 170 bytes. Shrinking the struct can fail it with the
    // collector unchanged.
    EXPECT_LT(collector.bytes_held(), as_records / 8);

    // A repeated page replaces its copy; a newer info drops the lot.
    const ByteBuffer again_body = short_record_page(0, k_max_session_info_pages, k_records);
    const auto again = decode_session_info_page(again_body);
    ASSERT_TRUE(again.has_value());
    EXPECT_FALSE(collect_session_info_pages(collector, *again).has_value());
    // The repeated page has the same size, so an unchanged total shows that the old copy was taken
    // off the count and not added to.
    EXPECT_EQ(collector.bytes_held(), received);
    // Id 8 is newer than the 7 of the pages above. What remains is its three empty arrays of 3
    // bytes each, 9 in all.
    const ByteBuffer newer_body = hex("01 0000000000000008 0000 0002 000015 000008 000018");
    const auto newer = decode_session_info_page(newer_body);
    ASSERT_TRUE(newer.has_value());
    EXPECT_FALSE(collect_session_info_pages(collector, *newer).has_value());
    EXPECT_EQ(collector.bytes_held(), 9u);

    // Short records held as bytes come out whole once every page is in.
    collector.clear();
    // These pages have id 7 again, older than the 8 just collected, so they are accepted only
    // because clear() drops the id along with the pages.
    const ByteBuffer first = short_record_page(0, 2, 3);
    const ByteBuffer second = short_record_page(1, 2, 2);
    const auto first_page = decode_session_info_page(first);
    const auto second_page = decode_session_info_page(second);
    ASSERT_TRUE(first_page.has_value() && second_page.has_value());
    EXPECT_FALSE(collect_session_info_pages(collector, *second_page).has_value());
    const auto info = collect_session_info_pages(collector, *first_page);
    ASSERT_TRUE(info.has_value());
    std::vector<EndpointRecord> expected = first_page->endpoints.to_vector();
    for (const EndpointRecord& record : second_page->endpoints) expected.push_back(record);
    EXPECT_EQ(info->endpoints, expected);
    // Page 0 fills indexes 0 to 2 and page 1 fills 3 and 4, so index 4 is the second record of
    // page 1, with port 10000 + 1.
    EXPECT_EQ(info->endpoints[4].first_port, 10001);
    EXPECT_TRUE(info->addresses.empty());
    EXPECT_TRUE(info->ips.empty());
}

TEST(FindPortMapping, ResolvesPoolThenEndpoint) {
    const std::array<AddressRecord, 3> addresses = {
        AddressRecord{1, {192, 0, 2, 1}}, AddressRecord{2, {192, 0, 2, 2}}, AddressRecord{3, {192, 0, 2, 1}}};
    const std::array<EndpointRecord, 5> endpoints = {
        endpoint(10, 2, 6, 20000, 100),             // other pool
        endpoint(11, 1, 17, 25000, 10),             // other protocol
        endpoint(12, 1, 6, 25000, 10),              // range 25000..25009
        endpoint(13, 1, 6, 30000, 1, 25565, true),  // hostname-routed, alias 25565
        endpoint(14, 1, 6, 31000, 1, 0, true),      // hostname-routed without alias: never matches
    };
    struct Case {
        const char* name;
        Ipv4Address destination;
        u8 protocol;
        u16 port;
        std::optional<u64> tunnel;
        u16 offset;
    };
    // The offset is the port minus the endpoint's first port, 25007 - 25000 = 7, and is 0 for a
    // match by alias. Port 0 must find nothing although one hostname-routed endpoint has alias 0,
    // because there 0 means that no alias is set.
    const Case cases[] = {
        {"inside a range", {192, 0, 2, 1}, 6, 25007, 12, 7},
        {"first port", {192, 0, 2, 1}, 6, 25000, 12, 0},
        {"past the range", {192, 0, 2, 1}, 6, 25010, std::nullopt, 0},
        {"other protocol", {192, 0, 2, 1}, 17, 25003, 11, 3},
        {"alias port", {192, 0, 2, 1}, 6, 25565, 13, 0},
        {"first port of a hostname-routed endpoint", {192, 0, 2, 1}, 6, 30000, std::nullopt, 0},
        {"alias port 0", {192, 0, 2, 1}, 6, 0, std::nullopt, 0},
        {"hostname-routed without alias", {192, 0, 2, 1}, 6, 31000, std::nullopt, 0},
        {"other pool", {192, 0, 2, 2}, 6, 20050, 10, 50},
        {"unknown address", {192, 0, 2, 3}, 6, 25000, std::nullopt, 0},
    };
    for (const auto& c : cases) {
        auto mapping = find_port_mapping(endpoints, addresses, c.destination, c.protocol, c.port);
        // Stopping on a mismatch protects the reads below: once a mapping is there, the case is
        // known to have a tunnel to compare with.
        ASSERT_EQ(mapping.has_value(), c.tunnel.has_value()) << c.name;
        if (!mapping) continue;
        EXPECT_EQ(mapping->endpoint->tunnel_id, *c.tunnel) << c.name;
        EXPECT_EQ(mapping->port_offset, c.offset) << c.name;
    }
}

}  // namespace
}  // namespace veskaloom::proto
