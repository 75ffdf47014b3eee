/*
 * Pins the byte layout and acceptance rules of the records by decoding hand-built buffers and
 * comparing values or exact error texts. Endpoint records and player samples are also encoded
 * again and compared byte for byte, which shows what a round trip preserves. Length carries
 * meaning in several records: a shorter one may leave fields out, select another layout or be
 * refused as truncated.
 */
#include "proto/records.hpp"

#include <gtest/gtest.h>

#include "codec_test_support.hpp"

namespace veskaloom::proto {
namespace {

using test::hex;

// Writes the fixed part, bytes 0 to 20, so `length` must be at least 21. The texts start at offset
// 21 and stay zero, which decodes as empty.
ByteBuffer endpoint_bytes(u16 first_port, u16 port_count, std::size_t length = k_endpoint_record_len) {
    ByteBuffer record(length, 0);
    store_be64(&record[0], 0x1111);
    store_be32(&record[8], 7);
    record[12] = k_ip_protocol_tcp;
    store_be16(&record[13], first_port);
    store_be16(&record[15], port_count);
    store_be16(&record[19], EndpointRecord::k_hostname_routed | EndpointRecord::k_proxy_v2_hint | 0x100);
    return record;
}

// The caller must keep the offset plus the text length within the record.
void put_text(ByteBuffer& record, std::size_t offset, std::string_view text) {
    std::copy(text.begin(), text.end(), record.begin() + static_cast<std::ptrdiff_t>(offset));
}

std::string endpoint_outcome(ByteView record) {
    auto decoded = decode_endpoint_record(record);
    return decoded ? "ok" : decoded.error().text();
}

TEST(EndpointRecord, PortRules) {
    // The range may end at port 65535: 65000 + 536 - 1 = 65535 passes, while a count of 537 would
    // reach 65536.
    EXPECT_EQ(endpoint_outcome(endpoint_bytes(65000, 536)), "ok");
    EXPECT_EQ(endpoint_outcome(endpoint_bytes(65000, 537)), "invalid field: endpoint port range");
    EXPECT_EQ(endpoint_outcome(endpoint_bytes(1, 0)), "invalid field: endpoint port_count zero");
    // Twenty bytes cut the flags field, at bytes 19 and 20, in half.
    EXPECT_EQ(endpoint_outcome(ByteView(endpoint_bytes(1, 1)).first(20)), "message truncated");

    EndpointRecord record;
    ByteBuffer out(k_endpoint_record_len);
    // The encoder reports a zero count with the same text as an overflowing range, whereas the
    // decoder has a separate text for it.
    for (auto [first, count] : {std::pair<u16, u16>{65000, 537}, {5, 0}}) {
        record.first_port = first;
        record.port_count = count;
        EXPECT_EQ(encode_endpoint_record(record, out).error().text(), "invalid field: endpoint port range");
    }
}

TEST(EndpointRecord, TextsByRecordLength) {
    // In the full layout the profile starts at 21 (64 bytes), the label at 85 (63) and the domain
    // at 148 (63), ending at 211.
    ByteBuffer full = endpoint_bytes(25565, 1);
    put_text(full, 21, "minecraft");
    put_text(full, 85, "survival");
    put_text(full, 148, "play.example.org");

    auto all = decode_endpoint_record(full);
    ASSERT_TRUE(all.has_value());
    EXPECT_EQ(all->profile.view(), "minecraft");
    EXPECT_EQ(all->label.view(), "survival");
    EXPECT_EQ(all->domain.view(), "play.example.org");
    EXPECT_TRUE(all->hostname_routed());
    EXPECT_FALSE(all->mesh());
    EXPECT_TRUE(all->proxy_v2_hint());
    EXPECT_EQ(all->flags & 0x100, 0x100);  // unknown bits are kept

    // Longer records are read from their first 211 bytes.
    ByteBuffer longer = full;
    longer.resize(300, 0xee);
    EXPECT_EQ(*decode_endpoint_record(longer), *all);

    // 148 bytes end just before the domain, so the profile and label are still read.
    auto profile_and_label = decode_endpoint_record(ByteView(full).first(148));
    ASSERT_TRUE(profile_and_label.has_value());
    EXPECT_EQ(profile_and_label->label.view(), "survival");
    EXPECT_TRUE(profile_and_label->domain.empty());

    // In an 84-byte record the 63 bytes from offset 21 hold the domain instead of a profile, so
    // the length alone decides what that offset means.
    ByteBuffer domain_only = endpoint_bytes(25565, 1, 84);
    put_text(domain_only, 21, "play.example.org");
    auto old = decode_endpoint_record(domain_only);
    ASSERT_TRUE(old.has_value());
    EXPECT_TRUE(old->profile.empty());
    EXPECT_TRUE(old->label.empty());
    EXPECT_EQ(old->domain.view(), "play.example.org");

    // At 83 bytes even that domain field is one byte short, so no text is read although
    // "minecraft" lies at offset 21.
    auto fixed_only = decode_endpoint_record(ByteView(full).first(83));
    ASSERT_TRUE(fixed_only.has_value());
    EXPECT_TRUE(fixed_only->profile.empty());
    EXPECT_TRUE(fixed_only->domain.empty());

    // The whole record comes back, including the unknown flag bit.
    ByteBuffer encoded(k_endpoint_record_len);
    ASSERT_TRUE(encode_endpoint_record(*all, encoded).has_value());
    EXPECT_EQ(encoded, full);
}

TEST(RecordText, Rules) {
    struct Case {
        const char* name;
        ByteBuffer field;
        // nullptr means that the field must be refused.
        const char* outcome;
    };
    // An `extra_at` of 0 means no extra byte.
    auto field = [](std::string_view text, std::size_t extra_at = 0, u8 extra = 0) {
        ByteBuffer bytes(64, 0);
        std::copy(text.begin(), text.end(), bytes.begin());
        if (extra_at != 0) bytes[extra_at] = extra;
        return bytes;
    };
    // Accepted characters run from '!' (0x21) to '~' (0x7e), and the text ends at the first zero
    // or at the end of the field. All bytes after that zero must be zero too, so the printable 'c'
    // at index 10 is refused for its position alone.
    const Case cases[] = {
        {"empty", field(""), ""},
        {"text", field("a!~z"), "a!~z"},
        {"64 printable bytes, no zero", field(std::string(64, 'x')),
         "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"},
        {"space inside", field("a b"), nullptr},
        {"control byte", field("a\tb"), nullptr},
        {"byte 127", field("a\x7f"), nullptr},
        {"non-zero after the end", field("ab", 10, 'c'), nullptr},
        {"non-zero after the end, first zero at 0", field("", 63, 'c'), nullptr},
    };
    for (const auto& c : cases) {
        auto text = RecordText<64>::decode(c.field);
        if (c.outcome == nullptr) {
            ASSERT_FALSE(text.has_value()) << c.name;
            EXPECT_EQ(text.error().text(), "invalid field: record text") << c.name;
        } else {
            ASSERT_TRUE(text.has_value()) << c.name;
            EXPECT_EQ(text->view(), c.outcome) << c.name;
        }
    }
    // 63 characters fill the field and need no closing zero; one more is refused rather than cut.
    EXPECT_TRUE(RecordText<63>::from(std::string(63, 'a')).has_value());
    EXPECT_FALSE(RecordText<63>::from(std::string(64, 'a')).has_value());
    EXPECT_FALSE(RecordText<63>::from("a b").has_value());
}

TEST(IpRecord, Ipv4IsMapped) {
    const IpRecord v4 = IpRecord::from_ipv4(5, {192, 0, 2, 9});
    ByteBuffer out(k_ip_record_len);
    ASSERT_TRUE(encode_ip_record(v4, out).has_value());
    // The 8-byte id comes first, then 16 address bytes: ten zeros, ffff and the four IPv4 bytes.
    EXPECT_EQ(to_hex(out),
              "0000000000000005"
              "00000000000000000000ffff"
              "c0000209");
    auto back = decode_ip_record(out);
    ASSERT_TRUE(back.has_value());
    EXPECT_TRUE(back->is_ipv4());
    EXPECT_EQ(back->ipv4(), Ipv4Address(192, 0, 2, 9));

    auto v6 = decode_ip_record(hex("0000000000000006 20010db8000000000000000000000001"));
    ASSERT_TRUE(v6.has_value());
    EXPECT_FALSE(v6->is_ipv4());
}

TEST(TlvRecord, ShortRecordHasNoCount) {
    auto nine = decode_tlv_record(hex("0000000000000003 02"));
    ASSERT_TRUE(nine.has_value());
    EXPECT_EQ(*nine, (TlvRecord{3, 2, 0}));
    // The count occupies bytes 9 to 12, so it takes 13 bytes to carry one. Twelve bytes still
    // decode, with a count of 0, and 00000010 below gives 16.
    auto twelve = decode_tlv_record(hex("0000000000000003 09 000000"));
    ASSERT_TRUE(twelve.has_value());
    EXPECT_EQ(*twelve, (TlvRecord{3, 9, 0}));
    auto full = decode_tlv_record(hex("0000000000000003 09 00000010"));
    EXPECT_EQ(*full, (TlvRecord{3, 9, 16}));
    EXPECT_EQ(decode_tlv_record(hex("0000000000000003")).error().text(), "message truncated");
}

TEST(PlayerSample, Rules) {
    const ByteBuffer head = hex("0a000001 c350 c0000201 63dd 11 05 0003 0004 00 00");  // 20 bytes
    ByteBuffer full = head;
    full.resize(46, 0);
    full[18] = 0x42;
    full[19] = 0x99;  // the zero byte: not checked on receipt
    store_be32(&full[20], 35000);
    store_be16(&full[44], 0xbeef);

    auto sample = decode_player_sample(full);
    ASSERT_TRUE(sample.has_value());
    // Numbers are big-endian: c350 is port 50000 and 63dd is port 25565.
    EXPECT_EQ(sample->player_ip, Ipv4Address(10, 0, 0, 1));
    EXPECT_EQ(sample->player_port, 50000);
    EXPECT_EQ(sample->public_port, 25565);
    EXPECT_EQ(sample->protocol, k_ip_protocol_udp);
    EXPECT_EQ(sample->kind, 5);  // outside 0..3, kept raw
    EXPECT_EQ(sample->value_18, 0x42);
    EXPECT_EQ(sample->value_20_us, 35000u);
    EXPECT_EQ(sample->value_44, 0xbeef);

    ByteBuffer encoded(46);
    ASSERT_TRUE(encode_player_sample(*sample, encoded).has_value());
    // The encoder writes zero at byte 19, so the 0x99 received there does not come back.
    ByteBuffer expected = full;
    expected[19] = 0;
    EXPECT_EQ(encoded, expected);

    struct Case {
        const char* name;
        ByteBuffer bytes;
        const char* error;
    };
    // A wrong protocol in a 20-byte record is reported as such and not as truncation, so the head
    // is checked before the full 46 bytes are required.
    ByteBuffer protocol_1 = head;
    protocol_1[12] = 1;
    ByteBuffer entry_zero = full;
    store_be16(&entry_zero[14], 0);
    ByteBuffer via_zero = full;
    store_be16(&via_zero[16], 0);
    const Case cases[] = {
        {"19 bytes", ByteBuffer(head.begin(), head.end() - 1), "message truncated"},
        {"protocol 1 in 20 bytes", protocol_1, "invalid field: player sample protocol not TCP or UDP"},
        {"entry PoP zero", entry_zero, "invalid field: player sample PoP id zero"},
        {"via PoP zero", via_zero, "invalid field: player sample PoP id zero"},
        {"valid head, 45 bytes", ByteBuffer(full.begin(), full.end() - 1), "message truncated"},
    };
    for (const auto& c : cases) EXPECT_EQ(decode_player_sample(c.bytes).error().text(), c.error) << c.name;

    // The encoder enforces the protocol and PoP id rules as well; `bad` is reset in between so
    // that one field is wrong at a time.
    PlayerSample bad = *sample;
    bad.protocol = 1;
    EXPECT_EQ(encode_player_sample(bad, encoded).error().text(),
              "invalid field: player sample protocol not TCP or UDP");
    bad = *sample;
    bad.via_pop = 0;
    EXPECT_EQ(encode_player_sample(bad, encoded).error().text(), "invalid field: player sample PoP id zero");
    ByteBuffer small(45);
    EXPECT_EQ(encode_player_sample(*sample, small).error().text(),
              "output buffer too small, 46 bytes needed");
}

}  // namespace
}  // namespace veskaloom::proto
