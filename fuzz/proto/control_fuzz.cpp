// Control envelopes and message bodies from any bytes: no crash, no read past the input, and
// whatever decodes re-encodes into something that decodes again.

#include <array>
#include <cstdlib>

#include "proto/control.hpp"

using namespace veskaloom;
using namespace veskaloom::proto;

namespace {

// Touches every record of a decoded list, so that their views are read.
template <typename T>
void walk(const RecordList<T>& list) {
    for (const T& record : list) (void)record;
}

void walk_message(const Message& message) {
    if (const auto* page = std::get_if<SessionInfoPage>(&message)) {
        walk(page->endpoints);
        walk(page->addresses);
        walk(page->ips);
    } else if (const auto* list = std::get_if<TlvList>(&message)) {
        if (list->tunnels) walk(*list->tunnels);
    } else if (const auto* part = std::get_if<PlayerReportPart>(&message)) {
        walk(part->samples);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, std::size_t size) {
    const ByteView input(data, size);

    if (const auto packet = decode_control_packet(input); !packet) (void)packet.error().text();
    if (const auto error = decode_error_envelope(input); !error) (void)error.error().text();

    const auto message = decode_message(input);
    if (!message) {
        (void)message.error().text();
        return 0;
    }
    walk_message(*message);
    std::array<u8, k_max_body_len> out;
    const auto written = encode_message(*message, out);
    if (!written) return 0;  // e.g. a body longer than an envelope holds
    const auto again = decode_message(ByteView(out.data(), *written));
    if (!again || wire_type(*again) != wire_type(*message)) std::abort();
    return 0;
}
