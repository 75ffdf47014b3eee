#pragma once
// FairSelect: how an owner task waits on several sources at once without losing or starving
// any of them.
//
// Every source signals one Notify, the owner's wake-up: receivers, one-shots, signal streams and
// other Notifys through their watch(), a DeadlineTimer (time.hpp) by construction. A wait polls
// the sources without waiting, in cyclic order from a random start, and takes from the first
// that is ready; when none is, it waits for the wake-up and polls again. What a source holds
// stays there until it is polled, so nothing that was ready is ever dropped (racing receives
// against each other, as the awaitable || operator does, drops what the losers received), and
// the random start serves each of several busy sources first equally often.
//
//   Notify wake;
//   commands.watch(wake);
//   events.watch(wake);
//   DeadlineTimer deadline(executor, wake);
//   FairSelect select(3, seed);
//   for (;;) {
//       deadline.arm_at(next_wakeup);
//       std::optional<Command> command;
//       std::optional<Event> event;
//       const std::size_t fired = co_await select.wait(wake, [&](std::size_t branch) {
//           switch (branch) {
//               case 0: return (command = commands.try_recv()).has_value() || commands.is_closed();
//               case 1: return (event = events.try_recv()).has_value();  // closed: never again
//               default: return deadline.try_take();
//           }
//       });
//       ...  // then take more commands with try_recv() as a batch
//   }
//
// A FairSelect belongs to one task.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "base/async/executor.hpp"
#include "base/async/notify.hpp"
#include "base/random.hpp"

namespace veskaloom::async {

class FairSelect {
public:
    FairSelect(std::size_t branches, std::uint64_t seed) : branches_(branches), random_(seed) {}

    // Polls branches 0 .. branches-1 cyclically from a random start until `poll(branch)` takes
    // something from one (non-blocking) and returns true; gives that branch. Waits on `wake`
    // between rounds that find nothing. Aborting the task ends the wait (operation_aborted).
    template <typename Poll>
    requires std::invocable<Poll&, std::size_t> Task<std::size_t> wait(const Notify& wake, Poll poll) {
        for (;;) {
            if (const std::optional<std::size_t> branch = poll_round(poll)) co_return *branch;
            co_await wake.wait();
        }
    }

private:
    // One round: the first branch, from a random start, for which `poll` returns true.
    template <typename Poll>
    std::optional<std::size_t> poll_round(Poll& poll) {
        const std::size_t start = static_cast<std::size_t>(random_.next() % branches_);
        for (std::size_t i = 0; i < branches_; ++i) {
            const std::size_t branch = (start + i) % branches_;
            if (poll(branch)) return branch;
        }
        return std::nullopt;
    }

    std::size_t branches_;
    SeededRandom random_;
};

}  // namespace veskaloom::async
