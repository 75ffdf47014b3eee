// The stack's per-packet and per-loop costs in isolation: the Internet checksum over a segment
// at each alignment, and one event-loop round of timer work with thousands of idle connections.

#include <benchmark/benchmark.h>

#include <vector>

#include "netstack/packet/checksum.hpp"
#include "netstack/stack.hpp"
#include "stackkit/capture_device.hpp"
#include "stackkit/segments.hpp"
#include "testkit/alloc_counter.hpp"

namespace {

using namespace veskaloom;
using namespace veskaloom::netstack;
using namespace veskaloom::netstack::test;

// Bytes per second over `length` bytes starting `offset` bytes into a 64-byte aligned buffer.
void BM_Checksum(benchmark::State& state) {
    const auto length = static_cast<std::size_t>(state.range(0));
    const auto offset = static_cast<std::size_t>(state.range(1));
    alignas(64) static std::array<u8, 65536 + 64> buffer{};
    for (std::size_t i = 0; i < buffer.size(); ++i) buffer[i] = static_cast<u8>(i * 131 + 7);
    const ByteView bytes(buffer.data() + offset, length);
    for (auto _ : state) {
        benchmark::DoNotOptimize(bytes.data());
        benchmark::DoNotOptimize(packet::checksum_finish(packet::checksum_add(bytes)));
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(length));
}
BENCHMARK(BM_Checksum)->ArgsProduct({{40, 576, 1400, 1460, 65535}, {0, 1}});

// One loop round with no timer due: set_time then next_timer, as a runtime's loop calls them.
void BM_TimerLoopWithIdleSockets(benchmark::State& state) {
    const auto count = static_cast<std::size_t>(state.range(0));
    CaptureDevice device;
    Stack stack(device, {1400, 1});
    std::vector<u8> buffers(2 * count);
    const Ipv4Endpoint local{{203, 0, 113, 9}, 25565};
    for (std::size_t i = 0; i < count; ++i) {
        const SocketHandle socket = *stack.open({.receive_buffer = MutableByteView(&buffers[2 * i], 1),
                                                 .send_region = MutableByteView(&buffers[2 * i + 1], 1),
                                                 .keepalive_interval_ms = 3'600'000,
                                                 .keepalive_timeout_ms = 7'200'000});
        const Ipv4Endpoint peer{{198, 51, 100, 7}, static_cast<u16>(1024 + i)};
        if (!stack.listen(socket, {peer, local})) std::abort();
        stack.receive(make_tcp_packet({peer, local, 1000, 0, packet::tcp_flag::syn, 65535, {}, {}}));
        while (stack.transmit()) {
        }
        const u32 stack_isn = load_be32(device.sent.back().data() + 24);
        stack.receive(
            make_tcp_packet({peer, local, 1001, stack_isn + 1, packet::tcp_flag::ack, 65535, {}, {}}));
        device.sent.clear();
    }
    if (stack.socket_count() != count) std::abort();
    u64 now = 1;
    for (auto _ : state) {
        stack.set_time(++now);
        benchmark::DoNotOptimize(stack.next_timer());
    }
    veskaloom::test::AllocationScope allocations;
    for (int i = 0; i < 100; ++i) stack.set_time(++now);
    state.counters["allocs_per_loop"] = static_cast<double>(allocations.count()) / 100;
}
BENCHMARK(BM_TimerLoopWithIdleSockets)->Arg(500)->Arg(5000)->Unit(benchmark::kNanosecond);

}  // namespace

BENCHMARK_MAIN();
