/*
 * Checks the type-length-value lists: a 1-byte type, a 2-byte big-endian length, then the value.
 * The tests decode hex lists into a TlvList and encode it again, try the size limits of the
 * writer, and walk raw items with TlvReader. Known types may appear once and are written in a
 * fixed order, while an unknown type is skipped.
 */
#include "proto/tlv.hpp"

#include <gtest/gtest.h>

#include <array>

#include "codec_test_support.hpp"

namespace veskaloom::proto {
namespace {

using test::hex;

// The bytes are a temporary that is gone after the decode, and a decoded list can hold views into
// them. So only the outcome is returned and the list's contents are not read.
std::string list_outcome(std::string_view items_hex) {
    auto list = decode_tlvs(hex(items_hex));
    return list ? "ok" : list.error().text();
}

TEST(TlvList, DecodeEdgeCases) {
    // One item 6 record at full length: 8 + 1 + 4 = 13 bytes, or 0x0d as a stride.
    const std::string record13 = "0000000000000001 00 00000002";
    struct Case {
        const char* name;
        std::string items;
        const char* outcome;
    };
    // An item 6 value starts with a 2-byte count and a 1-byte stride, so two full records need 3 +
    // 2 * 13 = 29 = 0x1d bytes. The stride may go down to 9, which leaves out the last 4 bytes of
    // a record, but not to 8. Item 7 needs 12 bytes. Longer values pass, with the extra bytes
    // ignored.
    const Case cases[] = {
        {"empty", "", "ok"},
        {"item 6 stride 8", "06 0013 0002 08 " + std::string(32, '0'),
         "invalid field: record stride too small"},
        {"item 6 stride 13, 2 records in 29 bytes", "06 001d 0002 0d " + record13 + record13, "ok"},
        {"item 6 stride 13, 2 records in 28 bytes", "06 001c 0002 0d " + record13 + record13.substr(0, 22),
         "message truncated"},
        {"item 6 shorter than 3", "06 0002 0000", "message truncated"},
        {"item 6 stride 9", "06 000c 0001 09 0000000000000001 02", "ok"},
        {"item 6 with bytes after the array", "06 0005 0000 0d ffff", "ok"},
        {"item 7 of 11 bytes", "07 000b 0001 0002 00000003 000000", "invalid field: TLV value too short"},
        {"item 7 of 16 bytes", "07 0010 0001 0002 00000003 00000004 ffffffff", "ok"},
        {"item 1 twice", "01 0001 61 01 0001 62", "duplicate field tag 1"},
        {"item 2 twice", "02 0000 02 0000", "duplicate field tag 2"},
        {"item 6 twice", "06 0003 00000d 06 0003 00000d", "duplicate field tag 6"},
        {"item 7 twice", "07 000c 000100020000000300000004 07 000c 000100020000000300000004",
         "duplicate field tag 7"},
        {"item 9 skipped, twice", "09 0001 ff 09 0000 01 0001 61", "ok"},
        {"invalid UTF-8", "01 0002 c328", "text field is not valid UTF-8"},
        {"overlong UTF-8", "02 0002 c0af", "text field is not valid UTF-8"},
        {"UTF-8 surrogate", "01 0003 eda080", "text field is not valid UTF-8"},
        {"valid UTF-8", "01 0004 f09f9880", "ok"},
        {"item header past the end", "01 00", "message truncated"},
        {"item value past the end", "01 0005 6162", "message truncated"},
    };
    for (const auto& c : cases) EXPECT_EQ(list_outcome(c.items), c.outcome) << c.name;
}

TEST(TlvList, ReadsItemsAndWritesThemInOrder) {
    const ByteBuffer items =
        hex("07 0010 0001 0002 00000bb8 0000003c ffffffff"
            "06 000c 0001 09 0000000000000005 01"
            "02 0009 6c696e757820362e31"
            "01 0005 302e312e30");
    // The items come in the order 7, 6, 2, 1 and take 19, 15, 12 and 8 bytes. Item 2 therefore
    // starts at 34 with its text at 37, and item 1 starts at 46 with its text at 49.
    auto list = decode_tlvs(items);
    ASSERT_TRUE(list.has_value());
    // The texts are views into the body.
    const auto* body = reinterpret_cast<const char*>(items.data());
    ASSERT_TRUE(list->version && list->system);
    EXPECT_EQ(list->version->data(), body + 49);
    EXPECT_EQ(list->system->data(), body + 37);
    EXPECT_EQ(list->version, "0.1.0");
    EXPECT_EQ(list->system, "linux 6.1");
    ASSERT_TRUE(list->tunnels.has_value());
    // The record came with stride 9, without its last field, which therefore reads as 0.
    EXPECT_EQ(list->tunnels->to_vector(), (std::vector<TlvRecord>{{5, 1, 0}}));
    EXPECT_EQ(list->failover, (FailoverItem{1, 2, 3000, 60}));

    ByteBuffer out(tlvs_encoded_len(*list));
    auto written = encode_tlvs(*list, out);
    ASSERT_TRUE(written.has_value());
    // The items are written as 1, 2, 6, 7 whatever order they came in. Item 6 grows to the full
    // stride of 13, so its length is 3 + 13 = 0x10, and item 7 loses the 4 extra bytes and shrinks
    // to 0x0c.
    EXPECT_EQ(to_hex(out),
              "0100053"
              "02e312e30"
              "0200096c696e757820362e31"
              "06001000010d"
              "000000000000000501"
              "00000000"
              "07000c"
              "00010002"
              "00000bb8"
              "0000003c");

    // The list takes 8 + 12 + 19 + 15 = 54 bytes. With 53 the error must name the full 54 needed.
    ByteBuffer small(out.size() - 1);
    EXPECT_EQ(encode_tlvs(*list, small).error(), EncodeError::buffer_too_small(out.size()));
}

TEST(TlvList, WriterLimits) {
    // The buffer is larger than the longest item, so the length errors below come from the 16-bit
    // length field, which ends at 65535. With its 3-byte header the longest item takes 65538
    // bytes.
    ByteBuffer out(70000);
    const ByteBuffer value(65536);
    EXPECT_EQ(write_tlv(out, 1, value).error().text(), "field or message too long");
    EXPECT_EQ(*write_tlv(out, 1, ByteView(value).first(65535)), 65538u);
    EXPECT_EQ(write_tlv(MutableByteView(out).first(4), 1, ByteView(value).first(2)).error().text(),
              "output buffer too small, 5 bytes needed");

    // 5041 thirteen-byte records no longer fit one item.
    std::vector<TlvRecord> records(5041);
    TlvList list;
    list.tunnels = RecordList<TlvRecord>(records);
    // The value would be 3 + 5041 * 13 = 65536 bytes, one too many. With 5040 records it is 65523.
    EXPECT_EQ(encode_tlvs(list, out).error().text(), "field or message too long");
    records.resize(5040);
    list.tunnels = RecordList<TlvRecord>(records);
    EXPECT_TRUE(encode_tlvs(list, out).has_value());
}

// The reader splits items without judging their types, so type 255 with an empty value comes out
// like the others.
TEST(TlvReader, SplitsItems) {
    const ByteBuffer items = hex("01 0002 aabb ff 0000 02 0001 cc");
    TlvReader reader(items);
    std::vector<std::pair<u8, std::string>> seen;
    while (!reader.at_end()) {
        auto item = reader.next();
        // An error leaves the test here, so the loop cannot go on with a reader that may never
        // reach its end.
        ASSERT_TRUE(item.has_value());
        seen.emplace_back(item->type, to_hex(item->value));
    }
    EXPECT_EQ(seen, (std::vector<std::pair<u8, std::string>>{{1, "aabb"}, {255, ""}, {2, "cc"}}));

    TlvTypesSeen types;
    EXPECT_TRUE(types.insert(7));
    EXPECT_FALSE(types.insert(7));
}

}  // namespace
}  // namespace veskaloom::proto
