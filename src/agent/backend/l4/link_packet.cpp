/*
 * Passes one packet from a link to the backend and writes a trace line when it is refused; an
 * empty Admission means taken, a filled one carries the drop reason.
 */
#include "agent/backend/l4/link_packet.hpp"

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/log_targets.hpp"

namespace veskaloom::backend::l4 {

Admission forward_player_packet(L4Backend& data_path, u64 now, u16 entry_pop_id, ByteView packet) {
    const Admission dropped = data_path.handle_link_packet(now, entry_pop_id, packet);
    if (dropped)
        VK_TRACE(log::k_runtime_target,
                 fmt::format("dropped player packet: {}", datapath::drop_reason_text(*dropped)));
    return dropped;
}

}  // namespace veskaloom::backend::l4
