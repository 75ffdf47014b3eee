// The responder's initiation parser: whole datagrams, and decrypted payloads on their own.

#include "fuzz_peers.hpp"

using namespace veskaloom;
using namespace veskaloom::handshake;

extern "C" int LLVMFuzzerTestOneInput(const u8* data, std::size_t size) {
    static fuzzing::FuzzPeers peers;
    const ByteView input(data, size);
    (void)read_handshake_initiation(peers.pop(), fuzzing::k_pop_id, input);
    (void)parse_initiation_payload(input);
    return 0;
}
