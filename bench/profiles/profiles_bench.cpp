// Per-connection lookups of the data path: a port entry of a profile and the Minecraft Java
// handshake. Both should take tens of nanoseconds and allocate nothing.
#include <benchmark/benchmark.h>

#include <array>

#include "profiles/java_handshake.hpp"
#include "profiles/registry.hpp"
#include "testkit/alloc_counter.hpp"

namespace veskaloom::profiles {
namespace {

// Gives the average per iteration: kAvgIterations makes the library divide the raw count by the
// iterations run, so 500 allocations over 1000 iterations show as 0.5. The count covers what
// happened since `scope` was built, so call this straight after the timed loop.
void report_allocations(benchmark::State& state, const test::AllocationScope& scope) {
    state.counters["allocs_per_op"] =
        benchmark::Counter(static_cast<double>(scope.count()), benchmark::Counter::kAvgIterations);
}

void find_profile_port_bench(benchmark::State& state) {
    // Looked up before the scope opens, so this search is in neither the time nor the allocation
    // count. The loop dereferences the result unchecked, so the id must stay in the built-in
    // registry.
    const Profile* profile = find_profile(builtin_registry(), "7-days-to-die");
    u16 port = 26903;
    const test::AllocationScope scope;
    for (auto _ : state) {
        // Makes the compiler treat the port as changed on each pass; otherwise it could fold the
        // constant or hoist the lookup out of the loop.
        benchmark::DoNotOptimize(port);
        benchmark::DoNotOptimize(find_profile_port(*profile, port, Transport::udp));
    }
    report_allocations(state, scope);
}
BENCHMARK(find_profile_port_bench);

void find_profile_bench(benchmark::State& state) {
    const Registry& registry = builtin_registry();
    std::string_view id = "satisfactory";
    const test::AllocationScope scope;
    for (auto _ : state) {
        benchmark::DoNotOptimize(id);
        benchmark::DoNotOptimize(find_profile(registry, id));
    }
    report_allocations(state, scope);
}
BENCHMARK(find_profile_bench);

// 20 bytes: length 19, packet 0, protocol 767, a 12-byte address, port 25565, login.
constexpr std::array<u8, 20> k_handshake = {0x13, 0x00, 0xff, 0x05, 0x0c, 'm', 'c', '.',  'h',  'o',
                                            'm',  'e',  '.',  'n',  'e',  't', '.', 0x63, 0xdd, 0x02};

void parse_java_handshake_bench(benchmark::State& state) {
    const test::AllocationScope scope;
    for (auto _ : state) {
        // A fresh view each pass, so parsing starts from all 20 bytes.
        ByteView input = k_handshake;
        benchmark::DoNotOptimize(input);
        const auto outcome = parse_java_handshake(input);
        benchmark::DoNotOptimize(outcome);
    }
    report_allocations(state, scope);
    // Runs after the report so that this extra parse is not counted. Without it, a sample refused
    // early would pass for a fast parse.
    if (!std::holds_alternative<JavaHandshake>(parse_java_handshake(k_handshake)))
        state.SkipWithError("the sample is not a handshake");
}
BENCHMARK(parse_java_handshake_bench);

}  // namespace
}  // namespace veskaloom::profiles

BENCHMARK_MAIN();
