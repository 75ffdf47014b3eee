#pragma once
// The data path as the runtime drives it: the backend that takes player packets and holds the
// tunnel and flow tables, and what runs around it on the agent's loop (the user-space TCP
// stack that wants polling, the game-server tasks that report back as task events and raise a
// wake-up). The tick polls it and sends its out-queue; the main loop waits on its events and
// its wake-up.

#include <optional>

#include "agent/backend/l4/backend.hpp"
#include "base/async/notify.hpp"
#include "base/bytes.hpp"

namespace veskaloom::runtime {

// When the data path wants its next poll, read after a poll.
struct PollSchedule {
    std::optional<u64> delay_us;   // none: no timer of its own
    bool poll_again = false;       // the last poll stopped with work left
    bool moved_bytes = false;      // the last poll moved bytes between stack and game servers
    bool connect_pending = false;  // a player connection still waits for its game-server connect
};

// The schedule of a backend after its last poll.
PollSchedule poll_schedule_of(const backend::l4::L4Backend& backend, u64 now);

class DataPath {
public:
    virtual ~DataPath() = default;

    virtual backend::l4::L4Backend& backend() = 0;
    virtual const backend::l4::L4Backend& backend() const = 0;

    // Runs the user-space stack and moves data between it and the game-server connections,
    // filling the backend's out-queue.
    virtual void poll(u64 now) = 0;
    virtual PollSchedule schedule(u64 now) const = 0;
    // The periodic clean-up, about once a second: expired flows, idle buffers.
    virtual void sweep(u64 now) = 0;
    // Aborts every player connection to that game server.
    virtual void close_tcp_to_target(Ipv4Endpoint target) = 0;

    // ---- the loop's side ----

    // Every task event and every wake-up of the data path also notifies `wake`.
    virtual void watch(const async::Notify& wake) = 0;
    // Takes a raised wake-up; false when none was raised.
    virtual bool take_wakeup() = 0;
    // Handles one waiting task event (a game server's datagram, a connect's outcome); none when
    // none waits, else whether it was a failed game-server connect.
    virtual std::optional<bool> handle_task_event(u64 now) = 0;
};

}  // namespace veskaloom::runtime
