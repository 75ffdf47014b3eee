// The receive and send costs of the envelope: sealing and verifying a full 1472-byte datagram,
// and decoding a keepalive and a keepalive echo. Each reports its heap allocations per call
// (the goal is zero).

#include <benchmark/benchmark.h>

#include <array>

#include "proto/control.hpp"
#include "proto/envelope.hpp"
#include "testkit/alloc_counter.hpp"

namespace {

using namespace veskaloom;
using namespace veskaloom::proto;

constexpr std::array<u8, 16> k_key = {7, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

std::array<u8, k_max_datagram_len> full_data_envelope() {
    std::array<u8, k_max_datagram_len> datagram{};
    EnvelopeHeader header;
    header.kind = EnvelopeKind::to_agent;
    header.session_id = 0x1122334455667788;
    header.sequence = make_sequence(0, 1);
    std::array<u8, k_max_payload_len> payload;
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<u8>(i * 31);
    if (!encode_envelope(header, payload, datagram) || !seal_envelope(k_key, datagram)) std::abort();
    return datagram;
}

// Heap allocations per call of `op`, counted over a separate untimed pass so that the
// benchmark harness's own allocations do not blur the figure.
template <typename Op>
void report_allocations(benchmark::State& state, Op&& op) {
    constexpr int k_calls = 1000;
    test::AllocationScope allocations;
    for (int i = 0; i < k_calls; ++i) op();
    state.counters["allocs_per_op"] = static_cast<double>(allocations.count()) / k_calls;
}

void BM_SealFullEnvelope(benchmark::State& state) {
    auto datagram = full_data_envelope();
    auto seal = [&] {
        auto sealed = seal_envelope(k_key, datagram);
        benchmark::DoNotOptimize(sealed);
        benchmark::ClobberMemory();
    };
    for (auto _ : state) seal();
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(datagram.size()));
    report_allocations(state, seal);
}
BENCHMARK(BM_SealFullEnvelope);

// What the link does for every player packet: decode the header, then check the MAC.
void BM_DecodeAndVerifyFullEnvelope(benchmark::State& state) {
    const auto datagram = full_data_envelope();
    auto receive = [&] {
        auto envelope = decode_envelope(datagram);
        auto check = verify_envelope_mac(k_key, datagram);
        if (!envelope || !check || *check != MacCheck::match) state.SkipWithError("envelope refused");
        benchmark::DoNotOptimize(envelope);
        benchmark::DoNotOptimize(check);
    };
    for (auto _ : state) receive();
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(datagram.size()));
    report_allocations(state, receive);
}
BENCHMARK(BM_DecodeAndVerifyFullEnvelope);

template <typename Built>
void decode_control_bench(benchmark::State& state, const Message& message) {
    std::array<u8, k_max_datagram_len> buffer{};
    auto length = encode_authenticated_control(message, 0x99, make_sequence(1, 5), k_key, buffer);
    if (!length) std::abort();
    const ByteView datagram(buffer.data(), *length);
    auto decode = [&] {
        auto packet = decode_control_packet(datagram);
        if (!packet || !std::holds_alternative<Built>(packet->message)) state.SkipWithError("not decoded");
        benchmark::DoNotOptimize(packet);
    };
    for (auto _ : state) decode();
    report_allocations(state, decode);
}

void BM_DecodeKeepalive(benchmark::State& state) {
    decode_control_bench<Keepalive>(state, Keepalive{true, 3, 123456000, 14000, 10, u16{1400}, u32{700}});
}
BENCHMARK(BM_DecodeKeepalive);

void BM_DecodeKeepaliveEcho(benchmark::State& state) {
    decode_control_bench<KeepaliveEcho>(
        state, KeepaliveEcho{123456000, false, false, {{198, 51, 100, 7}, 40000}, 5});
}
BENCHMARK(BM_DecodeKeepaliveEcho);

}  // namespace

BENCHMARK_MAIN();
