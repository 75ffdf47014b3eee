// The responder's initiation parser: whole datagrams, and decrypted payloads on their own.
// Nothing here can forge an initiation, so one that reads must be the agent's own (fuzz_peers.hpp):
// its static key and one of its genuine payloads, whatever the unauthenticated header says.

#include <algorithm>
#include <cstdlib>

#include "fuzz_peers.hpp"

using namespace veskaloom;
using namespace veskaloom::handshake;

extern "C" int LLVMFuzzerTestOneInput(const u8* data, std::size_t size) {
    static const fuzzing::FuzzPeers peers;
    static const PublicKey agent = peers.agent_public();
    static const std::vector<fuzzing::GenuineInitiation> genuine = fuzzing::genuine_initiation_payloads();

    const ByteView input(data, size);
    if (auto initiation = read_handshake_initiation(peers.pop(), fuzzing::k_pop_id, input)) {
        const bool known = std::any_of(
            genuine.begin(), genuine.end(),
            [&](const fuzzing::GenuineInitiation& g) { return g.payload == initiation->payload; });
        if (initiation->agent_public_key != agent || !known) std::abort();
    }
    (void)parse_initiation_payload(input);
    return 0;
}
