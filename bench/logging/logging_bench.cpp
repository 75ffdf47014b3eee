// The cost of a filtered-out event, and the rate of 200-byte console events through the ring
// with standard error sent to /dev/null.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "agent/logging/logging.hpp"
#include "base/log.hpp"
#include "testkit/alloc_counter.hpp"

namespace {

using namespace veskaloom;

void set_up_console(const char* level) {
    static bool done = false;
    if (done) return;
    done = true;
    if (std::freopen("/dev/null", "w", stderr) == nullptr) std::abort();
    logging::init_logging(level, false);
}

// Below the most verbose level any target passes: one relaxed load.
void BM_FilteredOutByLevel(benchmark::State& state) {
    set_up_console("info");
    std::uint64_t counter = 0;
    for (auto _ : state) {
        VK_DEBUG("veskaloom_agent::datapath", "packet", {"len", ++counter});
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_FilteredOutByLevel);

// Passes the level check but is held back by a target directive (the stack at warn).
void BM_FilteredOutByTarget(benchmark::State& state) {
    set_up_console("info");
    std::uint64_t counter = 0;
    for (auto _ : state) {
        VK_INFO("veskaloom_netstack::tcp", "segment", {"len", ++counter});
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_FilteredOutByTarget);

// About 200 bytes per line: time stamp, level, message and fields.
void BM_ConsoleEventIntoRing(benchmark::State& state) {
    set_up_console("info");
    const std::string peer(118, 'p');  // makes the line 200 bytes
    std::uint64_t counter = 0;
    veskaloom::test::AllocationScope allocations;
    for (auto _ : state) {
        VK_INFO("veskaloom_agent::linkmgr", "pop measured", {"pop", "fra1"}, {"rtt_ms", ++counter},
                {"loss", 0.5}, {"peer", peer});
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * 200);
    state.counters["allocs_per_event"] = benchmark::Counter(static_cast<double>(allocations.count()) /
                                                            static_cast<double>(state.iterations()));
}
BENCHMARK(BM_ConsoleEventIntoRing);
BENCHMARK(BM_ConsoleEventIntoRing)->Threads(4);

}  // namespace

BENCHMARK_MAIN();
