/*
 * Tests a pool of worker threads that runs blocking jobs on behalf of tasks on a loop. Results
 * come back through a one-shot receiver or a channel, which a task awaits on the test's own
 * thread. Destroying the pool is tested as well, as it has to wait for a job in progress.
 */
#include "base/async/blocking_pool.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/async/channel.hpp"
#include "base/async/loop.hpp"
#include "testkit/log_capture.hpp"
#include "testkit/run_task.hpp"

namespace veskaloom::async {
namespace {

using namespace std::chrono_literals;
using test::run;

TEST(BlockingPool, HandsAJobsResultToTheWaitingTask) {
    Loop loop;
    BlockingPool pool(2);
    OneShotReceiver<std::thread::id> result = pool.spawn([] { return std::this_thread::get_id(); });
    const std::optional<std::thread::id> ran_on = run(loop, result.recv());
    ASSERT_TRUE(ran_on);
    EXPECT_NE(*ran_on, std::this_thread::get_id());
}

TEST(BlockingPool, AJobThatThrowsIsLoggedAndItsHandleReadsGone) {
    // Discards messages left by earlier tests, so the later take() holds only this job's.
    test::LogCapture::instance().take();
    Loop loop;
    BlockingPool pool(1);
    OneShotReceiver<int> result = pool.spawn([]() -> int { throw std::runtime_error("disk on fire"); });
    EXPECT_EQ(run(loop, result.recv()), std::nullopt);
    EXPECT_EQ(test::LogCapture::instance().take(),
              std::vector<std::string>{"ERROR veskaloom_agent::async: unexpected failure"});
}

Task<std::vector<int>> collect(Receiver<int>& results) {
    std::vector<int> values;
    while (std::optional<int> value = co_await results.recv()) values.push_back(*value);
    co_return values;
}

TEST(BlockingPool, JobsReportThroughAChannelAndWaitForRoomInIt) {
    constexpr int jobs = 200;
    Loop loop;
    auto [results, inbox] = make_channel<int>(2);
    BlockingPool pool(4);
    for (int job = 0; job < jobs; ++job) {
        // Each job owns a copy of the sender. With room for two values and four workers, jobs have
        // to wait in blocking_send.
        pool.post([job, results = results] { ASSERT_TRUE(results.blocking_send(job)); });
    }
    { Sender<int> gone = std::move(results); }
    // The original sender went above, so the end arrives with the last job's copy; otherwise
    // collect() would wait forever.
    std::vector<int> values = run(loop, collect(inbox));
    // Four workers finish in no fixed order.
    std::sort(values.begin(), values.end());
    ASSERT_EQ(values.size(), std::size_t{jobs});
    for (int job = 0; job < jobs; ++job) EXPECT_EQ(values[static_cast<std::size_t>(job)], job);
}

TEST(BlockingPool, GoingWaitsForTheRunningJob) {
    std::atomic<bool> done = false;
    std::atomic<bool> started = false;
    {
        BlockingPool pool(1);
        // The test waits for started, so the destructor meets a running job, not a queued one.
        pool.post([&] {
            started = true;
            std::this_thread::sleep_for(30ms);
            done = true;
        });
        while (!started) std::this_thread::yield();
    }
    EXPECT_TRUE(done);
}

}  // namespace
}  // namespace veskaloom::async
