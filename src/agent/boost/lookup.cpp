/*
 * Turns a captured flow's key into a question to the edge and its answer into a message for the
 * engine. The lookup itself knows no time limit; the task around it sets one and sends a reply
 * whether or not an answer came.
 */
#include "agent/boost/lookup.hpp"

#include <chrono>

#include "agent/boost/way_measurement.hpp"
#include "base/async/time.hpp"

namespace veskaloom::boost {

async::Task<LookupAnswer> lookup_endpoint(std::shared_ptr<WayProber> prober, async::BlockingPool& pool,
                                          LookupKey key) {
    const std::shared_ptr<const PopTable> table = snapshot_ways(*prober);
    const std::optional<PopByAddress> pair =
        find_pop_by_address(table->list ? &table->list->list : nullptr, key.address);
    if (!pair) co_return LookupAnswer();
    async::OneShotReceiver<LookupAnswer> job = measure_ways_job(
        pool, std::move(prober), key.address, endpoint_lookup_path(pair->number, key.protocol, key.port));
    // Empty when the job ended without delivering an answer, which then counts as no way known.
    std::optional<LookupAnswer> answer = co_await job.recv();
    co_return answer ? std::move(*answer) : LookupAnswer();
}

async::Task<void> run_endpoint_lookup_task(std::shared_ptr<WayProber> prober, async::BlockingPool& pool,
                                           async::Sender<LookupReply> replies, LookupKey key) {
    const async::TimePoint limit =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(k_lookup_time_limit_ms);
    std::optional<LookupAnswer> answer =
        co_await async::with_deadline(limit, lookup_endpoint(prober, pool, key));
    // Carries the key because lookups run side by side and their replies may arrive in another
    // order than they were started.
    LookupReply reply;
    reply.key = key;
    reply.timed_out = !answer;
    if (answer) reply.answer = std::move(*answer);
    // A closed channel: the engine has stopped.
    (void)co_await replies.send(std::move(reply));
}

}  // namespace veskaloom::boost
