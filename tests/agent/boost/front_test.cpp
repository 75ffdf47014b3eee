// What the front listener reads from a handed-over connection: the PROXY header and the host
// name of the player's first frame.

#include "agent/boost/front.hpp"

#include <gtest/gtest.h>

#include <string>

#include "testkit/java_handshake_bytes.hpp"

namespace veskaloom::boost {
namespace {

using Kind = HostnameScan::Kind;
using namespace std::literals;

// Comes back as a fresh array on each call, so a test can spoil one byte of its copy without
// touching the header the next case starts from.
std::array<u8, k_front_header_size> data_path_header() {
    return {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D, 0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A, 0x21, 0x11,
            0x00, 0x0C, 10,   255,  79,   1,    198,  51,   100,  1,    0xc3, 0x50, 0x63, 0xdd};
}

TEST(FrontHeader, ReadsTheDataPathsHeaderAndRefusesAnyOther) {
    const std::optional<FrontHeader> header = parse_front_header(data_path_header());
    ASSERT_TRUE(header);
    EXPECT_EQ(header->source, (Ipv4Endpoint{Ipv4Address(10, 255, 79, 1), 50000}));
    EXPECT_EQ(header->destination, (Ipv4Endpoint{Ipv4Address(198, 51, 100, 1), 25565}));

    struct Case {
        const char* name;
        std::size_t offset;
        u8 value;
    };
    for (const Case c : {Case{"signature", 5, 0x0E}, Case{"version 1", 12, 0x11}, Case{"LOCAL", 12, 0x20},
                         Case{"UDP", 13, 0x12}, Case{"IPv6", 13, 0x21}}) {
        // Each case differs from the accepted header in a single byte, so a refusal can only come
        // from that byte.
        std::array<u8, k_front_header_size> other = data_path_header();
        other[c.offset] = c.value;
        EXPECT_FALSE(parse_front_header(other)) << c.name;
    }
    std::array<u8, k_front_header_size> any_length = data_path_header();
    // The size of the array stays the same and only the length it states changes, so the parser
    // goes by the fixed size it is given.
    any_length[15] = 0x24;
    EXPECT_TRUE(parse_front_header(any_length)) << "the address length is not checked";
}

TEST(HostFirstLabel, TakesOnlyAPlainFirstLabel) {
    struct Case {
        std::string address;
        std::optional<std::string> label;
    };
    // A label counts only when a dot and more text follow it: "lobby." gives nothing, "a-1.b"
    // gives "a-1". A whole IPv4 address is refused, yet "198.51.100.1.nip" is an ordinary name
    // whose first label is "198". 63 characters are the longest label DNS allows. Capitals are
    // refused here, so lowering them is left to the caller.
    const Case cases[] = {
        {"lobby.example.net", "lobby"},
        {"a-1.b", "a-1"},
        {"lobby", std::nullopt},
        {"lobby.", std::nullopt},
        {".example.net", std::nullopt},
        {"lob_by.example.net", std::nullopt},
        {"Lobby.example.net", std::nullopt},
        {std::string(63, 'a') + ".net", std::string(63, 'a')},
        {std::string(64, 'a') + ".net", std::nullopt},
        {"198.51.100.1", std::nullopt},
        {"198.51.100.1.nip", "198"},
    };
    for (const Case& c : cases) EXPECT_EQ(host_first_label(c.address), c.label) << c.address;
}

// A handshake as a client of protocol 763 sends it.
ByteBuffer handshake(std::string_view host) {
    return veskaloom::test::java_frame(veskaloom::test::java_handshake_body(host, 763));
}

TEST(ScanFrontHostname, FindsTheLabelInAWholeHandshakeOnly) {
    // The sv literal keeps the zero byte and the text behind it in the host; a plain C string
    // would end at the zero. The scan has to cope with that suffix, the final dot and the
    // capitals, and still give "lobby".
    const ByteBuffer whole = handshake("Lobby.Example.NET.\0fml"sv);
    EXPECT_EQ(scan_front_hostname(whole).kind, Kind::label);
    EXPECT_EQ(scan_front_hostname(whole).label, "lobby");
    // Six bytes are a true beginning of the frame but not all of it, so the answer is to wait and
    // not that there is no label.
    EXPECT_EQ(scan_front_hostname(ByteView(whole).first(6)).kind, Kind::need_more);
    EXPECT_EQ(scan_front_hostname(handshake("198.51.100.1")).kind, Kind::none);
    EXPECT_EQ(scan_front_hostname(ByteBuffer{0xfe, 0x01, 0xfa}).kind, Kind::none) << "a legacy ping";
    // The first byte gives a length of six and six bytes follow, so the frame is whole and the
    // answer cannot be need_more.
    EXPECT_EQ(scan_front_hostname(ByteBuffer{0x06, 0x07, 0, 0, 0, 0, 0}).kind, Kind::none)
        << "not a handshake";
}

}  // namespace
}  // namespace veskaloom::boost
