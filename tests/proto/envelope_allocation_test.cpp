// The envelope work done for every player packet allocates nothing: encoding, sealing, decoding
// and checking the MAC of a full datagram.

#include <gtest/gtest.h>

#include <array>

#include "proto/envelope.hpp"
#include "testkit/alloc_counter.hpp"

namespace veskaloom::proto {
namespace {

constexpr std::array<u8, k_mac_key_len> k_key = {7, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
constexpr int k_rounds = 1000;

TEST(EnvelopeAllocations, NoneToSealOrVerifyAFullDatagram) {
    std::array<u8, k_max_payload_len> payload{};
    // Varies the bytes so that the MAC runs over more than a constant block.
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<u8>(i * 31);
    std::array<u8, k_max_datagram_len> datagram{};
    EnvelopeHeader header;
    header.kind = EnvelopeKind::to_agent;
    header.session_id = 0x1122334455667788;

    int verified = 0;
    // Counting starts after the setup, so that just the loop is measured. Results go into a plain
    // counter because an assertion inside the loop might allocate and spoil the count.
    const veskaloom::test::AllocationScope allocations;
    // Starts at 1 because decode_envelope refuses a sequence whose counter is 0.
    for (u64 counter = 1; counter <= k_rounds; ++counter) {
        header.sequence = make_sequence(0, counter);
        const auto length = encode_envelope(header, payload, datagram);
        const auto sealed = seal_envelope(k_key, datagram);
        const auto envelope = decode_envelope(datagram);
        const auto check = verify_envelope_mac(k_key, datagram);
        if (length && sealed && envelope && envelope->header.sequence == header.sequence && check &&
            *check == MacCheck::match)
            ++verified;
    }
    // The count is read first, before the second check runs. That check guards against calls that
    // allocate nothing merely because they fail early.
    EXPECT_EQ(allocations.count(), 0u);
    EXPECT_EQ(verified, k_rounds);
}

}  // namespace
}  // namespace veskaloom::proto
