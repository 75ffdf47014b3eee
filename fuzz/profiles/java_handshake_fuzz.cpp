// The handshake parser on arbitrary first bytes of a connection: it must not crash or read
// past the input, and once it has decided, bytes after the frame must not change its mind.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "profiles/java_handshake.hpp"

using namespace veskaloom;
using namespace veskaloom::profiles;

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const ByteView input(data, size);
    const JavaHandshakeOutcome outcome = parse_java_handshake(input);
    if (std::holds_alternative<NeedMoreBytes>(outcome)) return 0;

    std::vector<u8> longer(input.begin(), input.end());
    longer.insert(longer.end(), {0x00, 0xfe, 0x80, 0xff});
    check(parse_java_handshake(longer) == outcome);

    if (const auto* handshake = std::get_if<JavaHandshake>(&outcome)) {
        check(handshake->consumed <= size);
        const auto* address = reinterpret_cast<const u8*>(handshake->address.data());
        check(address >= data && address + handshake->address.size() <= data + handshake->consumed);
        check(parse_java_handshake(input.first(handshake->consumed)) == outcome);
        const NormalizedAddress normalized = normalize_server_address(handshake->address);
        check(normalized.text().size() <= handshake->address.size());
    }
    return 0;
}
