// The async kit: channel throughput from a task on the same loop and from four foreign threads,
// the latency of waking a parked owner from a foreign thread, and the CPU time an idle owner loop
// with a one-second deadline costs.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <thread>
#include <vector>

#include "base/async/channel.hpp"
#include "base/async/loop.hpp"
#include "base/async/notify.hpp"
#include "base/async/select.hpp"
#include "base/async/time.hpp"
#include "testkit/alloc_counter.hpp"

namespace {

using namespace veskaloom;
using namespace veskaloom::async;
using Clock = std::chrono::steady_clock;

constexpr std::size_t k_capacity = 4096;  // the agent's command channel
constexpr int k_messages = 200000;

// Takes values as the owner's loop takes commands: one wait, then the rest without waiting.
Task<int> consume(Receiver<int>& inbox) {
    int taken = 0;
    while (std::optional<int> value = co_await inbox.recv()) {
        benchmark::DoNotOptimize(*value);
        ++taken;
        while (std::optional<int> more = inbox.try_recv()) {
            benchmark::DoNotOptimize(*more);
            ++taken;
        }
    }
    co_return taken;
}

Task<void> produce(Sender<int> sender, int count) {
    for (int i = 0; i < count; ++i) (void)co_await sender.send(i);
}

void report(benchmark::State& state, std::int64_t messages, const test::AllocationScope& allocations) {
    state.SetItemsProcessed(messages);
    state.counters["allocs_per_message"] =
        benchmark::Counter(static_cast<double>(allocations.count()) / static_cast<double>(messages));
}

void BM_ChannelSameThreadProducer(benchmark::State& state) {
    std::int64_t messages = 0;
    test::AllocationScope allocations;
    for (auto _ : state) {
        Loop loop;
        auto [sender, inbox] = make_channel<int>(k_capacity);
        spawn(loop.executor(), produce(std::move(sender), k_messages));
        messages += loop.block_on(consume(inbox)).release_value();
    }
    report(state, messages, allocations);
}
BENCHMARK(BM_ChannelSameThreadProducer)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ChannelFourForeignProducers(benchmark::State& state) {
    constexpr int producers = 4;
    std::int64_t messages = 0;
    test::AllocationScope allocations;
    for (auto _ : state) {
        Loop loop;
        auto [sender, inbox] = make_channel<int>(k_capacity);
        std::vector<std::thread> threads;
        for (int p = 0; p < producers; ++p) {
            threads.emplace_back([sender = sender] {
                for (int i = 0; i < k_messages / producers; ++i) (void)sender.blocking_send(i);
            });
        }
        { Sender<int> gone = std::move(sender); }
        messages += loop.block_on(consume(inbox)).release_value();
        for (std::thread& thread : threads) thread.join();
    }
    report(state, messages, allocations);
}
BENCHMARK(BM_ChannelFourForeignProducers)->Unit(benchmark::kMillisecond)->UseRealTime();

// Each round the foreign thread stamps the time and sends; the parked owner notes how long its
// wake-up took and acknowledges. The foreign thread pauses between rounds, so the owner is
// asleep in the kernel each time, as an idle agent is.
Task<void> note_latencies(Receiver<Clock::time_point>& inbox, std::vector<double>& micros,
                          std::atomic<int>& acknowledged) {
    while (std::optional<Clock::time_point> sent = co_await inbox.recv()) {
        micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - *sent).count());
        acknowledged.fetch_add(1, std::memory_order_release);
    }
}

double percentile(std::vector<double> values, double fraction) {
    std::sort(values.begin(), values.end());
    return values[static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1))];
}

void BM_WakeupLatencyFromForeignThread(benchmark::State& state) {
    constexpr int rounds = 5000;
    std::vector<double> micros;
    for (auto _ : state) {
        Loop loop;
        auto [sender, inbox] = make_channel<Clock::time_point>(k_capacity);
        std::atomic<int> acknowledged = 0;
        std::thread foreign([&, sender = std::move(sender)] {
            for (int round = 0; round < rounds; ++round) {
                std::this_thread::sleep_for(std::chrono::microseconds(50));
                (void)sender.blocking_send(Clock::now());
                while (acknowledged.load(std::memory_order_acquire) <= round) std::this_thread::yield();
            }
        });
        micros.reserve(rounds);
        (void)loop.block_on(note_latencies(inbox, micros, acknowledged));
        foreign.join();
    }
    state.counters["p50_us"] = percentile(micros, 0.50);
    state.counters["p99_us"] = percentile(micros, 0.99);
}
BENCHMARK(BM_WakeupLatencyFromForeignThread)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The owner's loop of an idle agent: nothing but its deadline, one second ahead each time. The
// CPU time is taken from the first wake-up on, past the loop's one-time set-up.
Task<double> idle_owner_cpu_us(int seconds) {
    const Executor executor = co_await boost::asio::this_coro::executor;
    Notify wake;
    DeadlineTimer deadline(executor, wake);
    FairSelect select(1, 1);
    std::clock_t start = 0;
    for (int second = 0; second <= seconds; ++second) {
        deadline.arm_at(Clock::now() + std::chrono::seconds(1));
        (void)co_await select.wait(wake, [&](std::size_t) { return deadline.try_take(); });
        if (second == 0) start = std::clock();
    }
    co_return static_cast<double>(std::clock() - start) * 1e6 / CLOCKS_PER_SEC;
}

void BM_IdleLoopCpuPerSecond(benchmark::State& state) {
    constexpr int seconds = 10;
    double cpu_us = 0;
    for (auto _ : state) {
        Loop loop;
        cpu_us = loop.block_on(idle_owner_cpu_us(seconds)).release_value();
    }
    state.counters["cpu_us_per_idle_s"] = cpu_us / seconds;
}
BENCHMARK(BM_IdleLoopCpuPerSecond)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
