#pragma once
// BlockingPool: ordinary threads for work that blocks (files, name lookups, HTTP, probes), so
// that no loop ever waits on it. A job owns copies of its inputs and reports back either
// through channels of its own (Sender::blocking_send, which waits for room) or through the
// one-shot completion handle of spawn().
//
//   pool.post([path, text, commands] { ...; (void)commands.blocking_send(Saved{...}); });
//   OneShotReceiver<Report> report = pool.spawn([callback] { return callback(); });
//   std::optional<Report> done = co_await report.recv();   // none: the job failed or was dropped
//
// A job that throws is logged; its completion handle then reads "gone". Jobs run in no
// particular order, as many at once as the pool has threads; the rest wait their turn.
//
// Threads: post() and spawn() from any thread. Destroying the pool (from a thread that is not
// one of its own) drops the jobs that have not started, and waits for the running ones.

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cstddef>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/async/executor.hpp"
#include "base/async/oneshot.hpp"

namespace veskaloom::async {

class BlockingPool {
public:
    explicit BlockingPool(std::size_t threads) : threads_(threads) {}
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;
    ~BlockingPool() {
        threads_.stop();
        threads_.join();
    }

    // Runs `job` on a pool thread; it reports back by itself.
    template <typename Job>
    void post(Job job) {
        ::boost::asio::post(threads_,
                            [job = std::move(job)]() mutable { catch_and_log("blocking job", job); });
    }

    // Runs `job` on a pool thread; its result comes through the returned handle.
    template <typename Job>
    OneShotReceiver<std::invoke_result_t<Job&>> spawn(Job job) {
        auto [done, result] = make_oneshot<std::invoke_result_t<Job&>>();
        post([job = std::move(job), done = std::move(done)]() mutable { (void)done.send(job()); });
        return std::move(result);
    }

private:
    ::boost::asio::thread_pool threads_;
};

}  // namespace veskaloom::async
