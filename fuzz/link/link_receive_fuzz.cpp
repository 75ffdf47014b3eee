// Datagrams into a link that is up, delivered raw, raw on the live session or sealed with the
// session's key as link_input.hpp describes. Each input starts with empty replay windows, so
// that a sequence accepted by one input is not a replay in the next and a corpus reproduces its
// coverage; the link is opened again, the same way, only when an input took it down. The clock
// moves 10 ms per input and the timer runs after every datagram.

#include "link_input.hpp"
#include "link_peers.hpp"

using namespace veskaloom;
using namespace veskaloom::link::fuzzing;

namespace {

constexpr std::size_t k_session_id_at = 4;  // in the envelope header

void deliver(LinkPeers& peers, ByteView datagram) {
    link::Link& link = *peers.link;
    link::link_receive(link, peers.now, peers.context, datagram);
    link::link_on_timer(link, peers.now, peers.context);
    (void)link::link_next_wakeup(link, peers.now);
    link.outgoing.clear();
    link.events.clear();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, std::size_t size) {
    static LinkPeers peers;
    if (size == 0) return 0;
    if (!peers.link || peers.link->state != link::LinkState::up || !peers.link->current) peers.reopen();
    link::Link& link = *peers.link;
    link.current->replay = {};
    if (link.previous) link.previous->replay = {};
    peers.now += 10;

    const ByteView rest(data + 1, size - 1);
    const u64 session_id = link.current->session_id;
    switch (static_cast<Delivery>(data[0] % k_delivery_count)) {
        case Delivery::raw: deliver(peers, rest); break;
        case Delivery::raw_in_session: {
            ByteBuffer datagram(rest.begin(), rest.end());
            if (datagram.size() >= proto::k_envelope_header_len)
                store_be64(datagram.data() + k_session_id_at, session_id);
            deliver(peers, datagram);
            break;
        }
        case Delivery::sealed: {
            if (size < k_sealed_body_at) return 0;
            const auto kind = static_cast<proto::EnvelopeKind>(data[k_sealed_kind_at] % k_kind_count + 1);
            const u64 sequence = load_be64(data + k_sealed_sequence_at);
            const ByteView body(data + k_sealed_body_at, size - k_sealed_body_at);
            if (const auto sealed = peers.pop->seal_with_sequence(session_id, kind, sequence, body))
                deliver(peers, *sealed);
            break;
        }
    }
    return 0;
}
