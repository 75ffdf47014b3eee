#pragma once
// Fixed agent and PoP keys for the handshake fuzz targets, and the genuine messages between them:
// each is made from the same draws every time, so that the seed writer and the targets agree on
// them byte for byte.

#include <array>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "base/random.hpp"
#include "proto/handshake/handshake.hpp"
#include "proto/handshake/noise_crypto.hpp"

namespace veskaloom::handshake::fuzzing {

inline constexpr u16 k_pop_id = 3;

struct FuzzPeers {
    SeededRandom random{1};
    PrivateKey agent_key;
    PrivateKey pop_key;

    FuzzPeers() {
        if (!random.fill(agent_key.view()) || !random.fill(pop_key.view())) std::abort();
    }
    const PrivateKey& agent() const { return agent_key; }
    const PrivateKey& pop() const { return pop_key; }
    PublicKey agent_public() const { return *x25519_public_key(key_view(agent_key)); }
    PublicKey pop_public() const { return *x25519_public_key(key_view(pop_key)); }
};

struct GenuineInitiation {
    std::string_view name;
    InitiationPayload payload;
};

// What the agent says in its initiations: as an active link and as a standby one.
inline std::vector<GenuineInitiation> genuine_initiation_payloads() {
    InitiationPayload active;
    active.timestamp = {0x40, 0, 0, 0, 0x65, 0x43, 0x21, 0x00, 0x00, 0x01, 0x00, 0x00};
    active.versions.bits = 2;
    active.name = "fuzz agent";
    active.role = 1;
    active.link_epoch = 7;
    InitiationPayload standby = active;
    standby.role = 2;
    standby.name = "a standby link of a longer-named agent";
    return {{"active", active}, {"standby", standby}};
}

// The agent's initiation with `payload`, its ephemeral key and sender index drawn the same way
// every time.
inline Initiation agent_initiation(const FuzzPeers& peers, const InitiationPayload& payload) {
    SeededRandom random(2);
    auto initiation =
        build_handshake_initiation(peers.agent(), peers.pop_public(), k_pop_id, payload, random);
    if (!initiation) std::abort();
    return std::move(initiation).value();
}

struct GenuineReply {
    std::string_view name;
    ByteBuffer datagram;
    HandshakeReply reply;
};

// The PoP's answers to the active initiation: a session, and a refusal of the agent's version.
inline std::vector<GenuineReply> genuine_replies(const FuzzPeers& peers) {
    AcceptedSession session;
    session.session_id = 0x1122334455667788;
    session.mac_key =
        MacKey(std::array<u8, proto::k_mac_key_len>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15});
    session.envelope_version = 1;
    session.reflexive = ReflexiveAddress{{198, 51, 100, 7}, 40000};
    session.session_info_id = 9;
    const std::array<GenuineReply, 2> answers{
        {{"session", {}, session}, {"unsupported_version", {}, Refusal::from_status(3, {4})}}};

    const ByteBuffer initiation = agent_initiation(peers, genuine_initiation_payloads()[0].payload).datagram;
    std::vector<GenuineReply> replies;
    u64 seed = 3;
    for (const GenuineReply& answer : answers) {
        auto received = read_handshake_initiation(peers.pop(), k_pop_id, initiation);
        SeededRandom random(seed++);
        if (!received) std::abort();
        auto datagram = build_handshake_reply(*received, answer.reply, random);
        if (!datagram) std::abort();
        replies.push_back({answer.name, std::move(datagram).value(), answer.reply});
    }
    return replies;
}

}  // namespace veskaloom::handshake::fuzzing
