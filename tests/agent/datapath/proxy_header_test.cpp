/*
 * Compares the PROXY protocol headers byte for byte with their expected form. Both versions are
 * built from the same two endpoints, the player as source and the public address as destination,
 * for TCP, for UDP datagrams and for probes that name no player.
 */
#include "agent/datapath/proxy_header.hpp"

#include <gtest/gtest.h>

namespace veskaloom::datapath {
namespace {

const Ipv4Endpoint k_player{{203, 0, 113, 7}, 51000};
const Ipv4Endpoint k_public{{198, 51, 100, 2}, 25565};
const ByteBuffer k_signature{0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D, 0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};

ByteBuffer concat(ByteBuffer head, const ByteBuffer& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

TEST(BuildProxyHeader, V2ForTcpOverIpv4) {
    EXPECT_EQ(build_proxy_header(config::ProxyProtocol::v2, k_player, k_public),
              concat(k_signature, {0x21, 0x11, 0x00, 0x0C, 0xCB, 0x00, 0x71, 0x07, 0xC6, 0x33, 0x64, 0x02,
                                   0xC7, 0x38, 0x63, 0xDD}));
}

TEST(BuildProxyHeader, V1Text) {
    const ByteBuffer header = build_proxy_header(config::ProxyProtocol::v1, k_player, k_public);
    EXPECT_EQ(as_text(header), "PROXY TCP4 203.0.113.7 198.51.100.2 51000 25565\r\n");
    EXPECT_LE(build_proxy_header(config::ProxyProtocol::v1, {{255, 255, 255, 255}, 65535},
                                 {{255, 255, 255, 255}, 65535})
                  .size(),
              k_proxy_v1_max_size);
    EXPECT_TRUE(build_proxy_header(config::ProxyProtocol::off, k_player, k_public).empty());
}

TEST(UdpProxyHeader, V2ForDatagramsOverIpv4) {
    std::array<u8, k_proxy_v2_ipv4_header_size> header{};
    write_udp_proxy_header(header, k_player, k_public);
    EXPECT_EQ(ByteBuffer(header.begin(), header.end()),
              concat(k_signature, {0x21, 0x12, 0x00, 0x0C, 0xCB, 0x00, 0x71, 0x07, 0xC6, 0x33, 0x64, 0x02,
                                   0xC7, 0x38, 0x63, 0xDD}));
}

TEST(ProbeProxyHeader, LocalOrUnknown) {
    EXPECT_TRUE(probe_proxy_header(config::ProxyProtocol::off).empty());
    EXPECT_EQ(as_text(probe_proxy_header(config::ProxyProtocol::v1)), "PROXY UNKNOWN\r\n");
    const ByteView v2 = probe_proxy_header(config::ProxyProtocol::v2);
    EXPECT_EQ(ByteBuffer(v2.begin(), v2.end()), concat(k_signature, {0x20, 0x00, 0x00, 0x00}));
}

}  // namespace
}  // namespace veskaloom::datapath
