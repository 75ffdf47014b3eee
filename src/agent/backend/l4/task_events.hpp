#pragma once
// What the data path's tasks report to the owner's loop, over one bounded channel that the owner
// creates (k_task_event_capacity entries) and whose sender it gives to create_l4_backend. The
// owner receives each event and hands it back to its L4Backend:
//
//   ConnectResult -> L4Backend::finish_game_server_connect(now, std::move(result))
//   UdpDatagram   -> L4Backend::forward_udp_reply(now, std::move(datagram))
//
// A closed channel ends the tasks that would report into it; nothing else waits on it.

#include <variant>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "platform/unique_fd.hpp"

namespace veskaloom::backend::l4 {

inline constexpr std::size_t k_task_event_capacity = 4096;

// The end of one game-server connect: the connected socket, or why there is none ("timed out"
// after 5 s, kind timed_out; refused, kind connection_refused; ...). Dropped unhandled, the
// socket closes.
struct ConnectResult {
    u64 connection_id = 0;
    Result<platform::UniqueFd> stream = platform::UniqueFd();
};

// One datagram a game server sent to a player's UDP flow, exactly sized. Its buffer goes back to
// the data path's pool when forward_udp_reply takes it.
struct UdpDatagram {
    u64 flow_id = 0;
    ByteBuffer bytes;
};

using L4TaskEvent = std::variant<ConnectResult, UdpDatagram>;

}  // namespace veskaloom::backend::l4
