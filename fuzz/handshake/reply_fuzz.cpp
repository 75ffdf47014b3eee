// The agent's reply parser: whole datagrams against a handshake in flight, and decrypted
// payloads on their own.

#include <cstdlib>

#include "fuzz_peers.hpp"

using namespace veskaloom;
using namespace veskaloom::handshake;

extern "C" int LLVMFuzzerTestOneInput(const u8* data, std::size_t size) {
    static fuzzing::FuzzPeers peers;
    static HandshakeState state = [] {
        InitiationPayload payload;
        payload.versions.bits = 2;
        auto initiation = build_handshake_initiation(peers.agent(), peers.pop_public(), fuzzing::k_pop_id,
                                                     payload, peers.random);
        if (!initiation) std::abort();
        return std::move(initiation->state);
    }();
    const ByteView input(data, size);
    // Nothing here can forge the PoP's reply, so the handshake stays in flight.
    if (parse_handshake_reply(state, input)) std::abort();
    (void)parse_reply_payload(input);
    return 0;
}
