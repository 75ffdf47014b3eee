#pragma once
// The event loop, and the model of the async kit (src/base/async) built around it.
//
// - A Loop is one ::boost::asio::io_context run by exactly one thread, its owner, in block_on().
//   Tasks (C++20 coroutines, task.hpp) run on it one at a time, so what a task owns needs no
//   lock. One owner task holds the state of a subsystem; everything else asks it through a
//   channel with a one-shot reply (channel.hpp, oneshot.hpp), or signals a Notify it waits on.
// - Other threads never run a loop's code. They reach a loop only through the thread-safe ends
//   of the kit: channel senders, OneShotSender::send, Notify::notify, dropping a Permit. A
//   thread that runs no loop may block in Sender::blocking_send; a loop's thread never blocks.
// - Blocking work (files, name lookups, HTTP) runs on a BlockingPool (blocking_pool.hpp) and
//   reports back through a channel or its one-shot completion handle.
// - The owner waits on many sources with a FairSelect (select.hpp); timeouts of single steps use
//   with_deadline (time.hpp); console signals arrive through a SignalStream (signals.hpp).
// - Abort (task.hpp) ends a task at the wait it is in. Destroying a Loop destroys every task still
//   on it without resuming it: their locals are destroyed, which closes what they held (their
//   receivers and senders included, with the close rules of channel.hpp), and whatever waits on
//   them elsewhere is told they are gone.
// - Log spans (base/log.hpp) belong to a thread, not a task: never hold one across a co_await.

#include <boost/asio/io_context.hpp>
#include <optional>
#include <utility>

#include "base/async/executor.hpp"
#include "base/async/task.hpp"
#include "base/outcome.hpp"

namespace veskaloom::async {

class Loop {
public:
    Loop();
    Loop(const Loop&) = delete;
    Loop& operator=(const Loop&) = delete;
    // Destroys the tasks still on the loop (see above). On the owner thread, outside block_on().
    ~Loop();

    // Where to spawn tasks and open sockets of this loop; any thread may hold a copy.
    Executor executor() { return context_.get_executor(); }

    // Runs `main` as a task and the loop with it on the calling thread, the loop's owner, until
    // `main` ends; then gives its end. The other tasks stay as they are: destroyed with the loop,
    // or run on by the next block_on().
    template <typename T>
    Outcome<T, JoinError> block_on(Task<T> main) {
        JoinHandle<T> handle = detail::spawn_task(executor(), std::move(main), [this] { context_.stop(); });
        run();
        if (std::optional<Outcome<T, JoinError>> end = handle.try_join()) return std::move(*end);
        return JoinError::aborted;  // the loop ran out of work without `main` ending
    }

private:
    void run();

    ::boost::asio::io_context context_;
};

}  // namespace veskaloom::async
