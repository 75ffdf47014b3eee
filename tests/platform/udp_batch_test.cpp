// Many datagrams per call on the link sockets, against the real kernel on loopback: recvmmsg
// batches, buffers the kernel coalesced (a sender's UDP GSO buffer reaches a socket with GRO on
// as one buffer, as a GRO run from a network card does) and sendmmsg.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "platform/udp_socket.hpp"

namespace veskaloom::platform {
namespace {

const Ipv4Address k_loopback{127, 0, 0, 1};

Ipv4Endpoint local_endpoint(int socket) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    EXPECT_EQ(::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length), 0);
    return {k_loopback, ntohs(address.sin_port)};
}

// A datagram whose bytes tell its number and length apart from every other.
ByteBuffer datagram(std::size_t number, std::size_t size) {
    ByteBuffer bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<u8>(number * 31 + i);
    return bytes;
}

bool readable(int socket) {
    pollfd wait{socket, POLLIN, 0};
    return ::poll(&wait, 1, 2000) == 1;
}

// Two sockets on loopback connected to each other.
struct Pair {
    Pair() {
        sender = open_udp_socket().release_value();
        receiver = open_udp_socket().release_value();
        EXPECT_TRUE(connect_udp_socket(sender.get(), local_endpoint(receiver.get())));
        EXPECT_TRUE(connect_udp_socket(receiver.get(), local_endpoint(sender.get())));
    }

    void send(const ByteBuffer& bytes) const {
        const ByteView view(bytes);
        ASSERT_EQ(send_datagrams(sender.get(), std::span(&view, 1)).count, 1u);
    }

    // One buffer that the kernel cuts into `segment`-sized datagrams (UDP_SEGMENT).
    void send_segmented(const ByteBuffer& bytes, int segment) const {
        ASSERT_EQ(::setsockopt(sender.get(), SOL_UDP, UDP_SEGMENT, &segment, sizeof segment), 0);
        send(bytes);
        const int off = 0;
        ASSERT_EQ(::setsockopt(sender.get(), SOL_UDP, UDP_SEGMENT, &off, sizeof off), 0);
    }

    // The datagrams that come until `expected` have (or none for two seconds), with the count of
    // receives that took them and of datagrams dropped.
    std::vector<ByteBuffer> receive_all(ReceiveBatch& batch, std::size_t expected,
                                        std::size_t* calls = nullptr, std::size_t* dropped = nullptr) const {
        std::vector<ByteBuffer> got;
        std::size_t received_calls = 0;
        while (got.size() < expected && readable(receiver.get())) {
            const Result<void> received = receive_datagrams(receiver.get(), batch);
            if (!received) {
                EXPECT_EQ(received.error().kind(), ErrorKind::would_block);
                continue;
            }
            ++received_calls;
            if (dropped) *dropped += batch.dropped();
            for (const BatchDatagram& one : batch.datagrams()) {
                EXPECT_EQ(one.from, local_endpoint(sender.get()));
                got.emplace_back(one.bytes.begin(), one.bytes.end());
            }
        }
        if (calls) *calls = received_calls;
        return got;
    }

    UniqueFd sender;
    UniqueFd receiver;
};

TEST(UdpBatchTest, ABatchTakesManyDatagramsWholeAndInOrder) {
    Pair pair;
    std::vector<ByteBuffer> sent;
    for (std::size_t i = 0; i < 40; ++i) sent.push_back(datagram(i, 1 + (i * 97) % 1472));
    std::vector<ByteView> views(sent.begin(), sent.end());
    const BatchSent out = send_datagrams(pair.sender.get(), views);
    EXPECT_EQ(out.count, sent.size());
    EXPECT_FALSE(out.failure);

    ReceiveBatch batch(16, 2048, false);
    std::size_t calls = 0;
    EXPECT_EQ(pair.receive_all(batch, sent.size(), &calls), sent);
    EXPECT_LE(calls, 4u) << "up to 16 a call";
}

// Datagrams sealed back to back: runs of one size (the last of a run may be shorter) go down as
// one buffer each, the rest alone; the receiver, without receive offload, gets every datagram
// whole and in order.
TEST(UdpBatchTest, ABatchSaysWhenItTookAllItCould) {
    Pair pair;
    std::vector<ByteBuffer> sent;
    for (std::size_t i = 0; i < 20; ++i) sent.push_back(datagram(i, 100));
    const std::vector<ByteView> views(sent.begin(), sent.end());
    ASSERT_EQ(send_datagrams(pair.sender.get(), views).count, sent.size());
    ASSERT_TRUE(readable(pair.receiver.get()));

    ReceiveBatch batch(16, 2048, false);
    ASSERT_TRUE(receive_datagrams(pair.receiver.get(), batch));
    EXPECT_EQ(batch.datagrams().size(), 16u);
    EXPECT_TRUE(batch.filled());
    ASSERT_TRUE(receive_datagrams(pair.receiver.get(), batch));
    EXPECT_EQ(batch.datagrams().size(), 4u);
    EXPECT_FALSE(batch.filled());
}

const std::vector<std::size_t> k_run_sizes = {1428, 1428, 1428, 900, 1428, 1428, 80, 80, 80, 80, 1500};

TEST(UdpBatchTest, SegmentingSendsRunsOfEqualDatagramsAsTheSameDatagrams) {
    Pair pair;
    std::vector<ByteBuffer> sent;
    for (std::size_t i = 0; i < k_run_sizes.size(); ++i) sent.push_back(datagram(i, k_run_sizes[i]));
    const std::vector<ByteView> views(sent.begin(), sent.end());
    const BatchSent out = send_datagrams(pair.sender.get(), views, true);
    EXPECT_EQ(out.count, sent.size());
    EXPECT_FALSE(out.failure);
    EXPECT_FALSE(out.segmenting_refused);

    ReceiveBatch batch(16, 2048, false);
    EXPECT_EQ(pair.receive_all(batch, sent.size()), sent);
}

// From an unconnected socket, runs go to one address each: two receivers get their own datagrams.
TEST(UdpBatchTest, SegmentingToAddressesKeepsEachRunToItsAddress) {
    Pair pairs[2];
    const UniqueFd sender = open_udp_socket().release_value();
    Ipv4Endpoint to[2];
    for (int i = 0; i < 2; ++i) {
        to[i] = local_endpoint(pairs[i].receiver.get());
        // Each receiver takes what comes from the unconnected sender.
        pairs[i].sender = duplicate_socket(sender.get()).release_value();
        ASSERT_TRUE(connect_udp_socket(pairs[i].receiver.get(), local_endpoint(sender.get())));
    }
    std::vector<ByteBuffer> bytes;
    std::vector<ByteBuffer> expected[2];
    for (std::size_t i = 0; i < k_run_sizes.size(); ++i) {
        bytes.push_back(datagram(i, k_run_sizes[i]));
        expected[i % 3 == 0 ? 1 : 0].push_back(bytes.back());
    }
    std::vector<AddressedDatagram> datagrams;
    for (std::size_t i = 0; i < bytes.size(); ++i) datagrams.push_back({bytes[i], to[i % 3 == 0 ? 1 : 0]});
    const BatchSent out = send_datagrams_to(sender.get(), datagrams, true);
    EXPECT_EQ(out.count, datagrams.size());
    EXPECT_FALSE(out.failure);

    for (int i = 0; i < 2; ++i) {
        ReceiveBatch batch(16, 2048, false);
        EXPECT_EQ(pairs[i].receive_all(batch, expected[i].size()), expected[i]);
    }
}

TEST(UdpBatchTest, ACoalescedBufferIsCutIntoItsDatagrams) {
    Pair pair;
    ASSERT_TRUE(enable_receive_offload(pair.receiver.get()));
    // Eleven datagrams of 1000 bytes and a last one of 500, sent as one buffer.
    ByteBuffer run;
    std::vector<ByteBuffer> expected;
    for (std::size_t i = 0; i < 12; ++i) {
        expected.push_back(datagram(i, i == 11 ? 500 : 1000));
        run.insert(run.end(), expected.back().begin(), expected.back().end());
    }
    pair.send_segmented(run, 1000);
    pair.send(datagram(99, 30));
    expected.push_back(datagram(99, 30));

    ReceiveBatch batch(4, 2048, true);
    std::size_t calls = 0;
    EXPECT_EQ(pair.receive_all(batch, expected.size(), &calls), expected);
    EXPECT_EQ(calls, 1u) << "the coalesced buffer and the datagram after it came in one call";
}

struct TooLargeCase {
    const char* name;
    bool coalesced;
    int segment;  // 0: single datagrams
};

class UdpBatchTooLargeTest : public testing::TestWithParam<TooLargeCase> {};

TEST_P(UdpBatchTooLargeTest, DatagramsLongerThanTheLimitAreDroppedWhole) {
    Pair pair;
    if (GetParam().coalesced) {
        ASSERT_TRUE(enable_receive_offload(pair.receiver.get()));
    }
    constexpr std::size_t k_limit = 600;
    if (GetParam().segment)
        pair.send_segmented(ByteBuffer(4 * static_cast<std::size_t>(GetParam().segment), 7),
                            GetParam().segment);
    else
        pair.send(datagram(1, k_limit + 1));
    pair.send(datagram(2, k_limit));

    ReceiveBatch batch(4, k_limit, GetParam().coalesced);
    std::size_t dropped = 0;
    EXPECT_EQ(pair.receive_all(batch, 1, nullptr, &dropped), std::vector<ByteBuffer>{datagram(2, k_limit)});
    EXPECT_EQ(dropped, GetParam().segment ? 4u : 1u);
}

INSTANTIATE_TEST_SUITE_P(Cases, UdpBatchTooLargeTest,
                         testing::Values(TooLargeCase{"single", false, 0},
                                         TooLargeCase{"single_with_gro", true, 0},
                                         TooLargeCase{"coalesced_run", true, 700}),
                         [](const testing::TestParamInfo<TooLargeCase>& tested) {
                             return std::string(tested.param.name);
                         });

TEST(UdpBatchTest, ASendStopsAtTheFirstFailureAndSaysWhy) {
    Pair pair;
    pair.receiver.reset();  // the port is closed now: the kernel answers with an ICMP error
    const ByteBuffer bytes = datagram(1, 10);
    pair.send(bytes);
    std::vector<ByteView> views(3, ByteView(bytes));
    const BatchSent sent = send_datagrams(pair.sender.get(), views);
    EXPECT_EQ(sent.count, 0u);
    ASSERT_TRUE(sent.failure);
    EXPECT_EQ(sent.failure->kind(), ErrorKind::connection_refused);
}

}  // namespace
}  // namespace veskaloom::platform
