/*
 * Supplies both ends of a handshake from one seeded generator, so the same seed and order of calls
 * give the same keys and draws. Construction also derives the PoP's public key, which the agent
 * needs before it can write an initiation. A test then passes the result of initiate() to
 * receive().
 */
#pragma once
// An agent and a PoP with fixed keys, for the handshake tests.

#include <gtest/gtest.h>

#include "base/random.hpp"
#include "proto/handshake/handshake.hpp"

namespace veskaloom::handshake::test {

inline constexpr u16 k_pop_id = 7;

struct Peers {
    PrivateKey agent_key;
    PrivateKey pop_key;
    PublicKey pop_public{};
    SeededRandom random{42};

    // The agent's key is drawn before the PoP's; swapping the two fills would change both keys for
    // a given seed.
    explicit Peers(u64 seed = 42) : random(seed) {
        EXPECT_TRUE(random.fill(agent_key.view()).has_value());
        EXPECT_TRUE(random.fill(pop_key.view()).has_value());
        pop_public = *x25519_public_key(key_view(pop_key));
    }

    const PrivateKey& agent() const { return agent_key; }
    const PrivateKey& pop() const { return pop_key; }

    static InitiationPayload payload(std::string name = "0.1.0") {
        InitiationPayload payload;
        payload.timestamp = tai64n_timestamp({1'700'000'000, 5});
        payload.versions = proto::VersionSet{2};
        payload.name = std::move(name);
        payload.role = 1;
        payload.link_epoch = 9;
        return payload;
    }

    Initiation initiate(const InitiationPayload& content = payload()) {
        auto initiation = build_handshake_initiation(agent(), pop_public, k_pop_id, content, random);
        // EXPECT is used because gtest's ASSERT macros only work in functions that return void.
        EXPECT_TRUE(initiation.has_value()) << (initiation ? "" : initiation.error().text());
        return std::move(initiation).value();
    }

    ReceivedInitiation receive(const Initiation& initiation) {
        auto received = read_handshake_initiation(pop(), k_pop_id, initiation.datagram);
        EXPECT_TRUE(received.has_value()) << (received ? "" : received.error().text());
        return std::move(received).value();
    }
};

}  // namespace veskaloom::handshake::test
