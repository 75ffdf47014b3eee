// The agent's reply parser: whole datagrams against a handshake in flight, and decrypted
// payloads on their own. Nothing here can forge the PoP's reply, so a datagram that reads must
// carry one of the PoP's genuine replies (fuzz_peers.hpp) after its envelope header, and must
// read as that reply; the handshake is then started again from the same draws.

#include <algorithm>
#include <cstdlib>

#include "fuzz_peers.hpp"

using namespace veskaloom;
using namespace veskaloom::handshake;

namespace {

// The reply payload as written, to compare two replies whole.
ByteBuffer written(const HandshakeReply& reply) {
    ByteBuffer out(k_max_noise_message);
    auto length = write_reply_payload(reply, out);
    if (!length) std::abort();
    out.resize(*length);
    return out;
}

HandshakeState handshake_in_flight(const fuzzing::FuzzPeers& peers) {
    return fuzzing::agent_initiation(peers, fuzzing::genuine_initiation_payloads()[0].payload).state;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, std::size_t size) {
    static const fuzzing::FuzzPeers peers;
    static const std::vector<fuzzing::GenuineReply> genuine = fuzzing::genuine_replies(peers);
    static HandshakeState state = handshake_in_flight(peers);

    const ByteView input(data, size);
    if (auto reply = parse_handshake_reply(state, input)) {
        // The envelope header is not authenticated; the rest must be a genuine reply's.
        const auto after_header = [](ByteView datagram) {
            return datagram.subspan(proto::k_envelope_header_len);
        };
        const auto match = std::find_if(genuine.begin(), genuine.end(), [&](const fuzzing::GenuineReply& g) {
            return std::ranges::equal(after_header(input), after_header(g.datagram));
        });
        if (match == genuine.end() || written(*reply) != written(match->reply)) std::abort();
        state = handshake_in_flight(peers);
    }
    (void)parse_reply_payload(input);
    return 0;
}
