/*
 * Gathers the backend's timer delay, its leftover-work and moved-bytes flags and its pending
 * connects into one PollSchedule.
 */
#include "agent/runtime/data_path.hpp"

namespace veskaloom::runtime {

PollSchedule poll_schedule_of(const backend::l4::L4Backend& backend, u64 now) {
    const backend::l4::PollDelay delay = backend.next_poll_delay(now);
    return {delay.delay_us, backend.poll_again(), backend.moved_bytes(), delay.connect_pending};
}

}  // namespace veskaloom::runtime
