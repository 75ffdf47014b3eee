// The link's per-packet paths: receiving a player datagram with a full 1444-byte payload
// (envelope, session lookup, MAC, replay window), sealing one, and the replay window alone for
// counter steps from 1 to far beyond the ring, which must all cost the same.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <vector>

#include "agent/link/link.hpp"
#include "edgesim/core/pop_peer.hpp"
#include "testkit/alloc_counter.hpp"

namespace {

using namespace veskaloom;

constexpr edgesim::PeerAddress k_agent{{198, 51, 100, 7}, 40000};

// A link that is up with a simulated PoP.
struct UpLink {
    SeededRandom random{1};
    SeededRandom pop_random{2};
    handshake::PrivateKey agent_key;
    handshake::TimestampRecord timestamps;
    link::LinkContext context{agent_key, random, timestamps, "bench"};
    edgesim::PopPeer pop;
    link::Link link;

    static edgesim::PopConfig config() {
        edgesim::PopConfig config;
        config.pop_id = 3;
        SeededRandom key_random(3);
        if (!key_random.fill(config.private_key.view())) std::abort();
        return config;
    }

    UpLink()
        : pop(config(), pop_random),
          link(link::LinkTarget{"bench", pop.public_key(), u16{3}, {{192, 0, 2, 1}, 7844}}, 1, 0, 0, 0) {
        if (!random.fill(agent_key.view())) std::abort();
        link::link_open(link, 0, context);
        for (int round = 0; round < 16 && !link.outgoing.empty(); ++round) {
            for (const ByteBuffer& datagram : std::exchange(link.outgoing, {}))
                pop.receive(0, k_agent, datagram);
            for (const edgesim::Datagram& datagram : pop.take_outbox())
                link::link_receive(link, 0, context, datagram.bytes);
        }
        if (link.state != link::LinkState::up) std::abort();
        link.events.clear();
    }
};

void BM_ReceiveFullDataDatagram(benchmark::State& state) {
    UpLink up;
    const u64 session = up.pop.latest_session()->id;
    // Distinct counters, sealed beforehand; the window is cleared when they come round again.
    std::vector<ByteBuffer> datagrams;
    const ByteBuffer payload(proto::k_max_payload_len, 0x5A);
    for (u64 counter = 1; counter <= 4096; ++counter) {
        datagrams.push_back(*up.pop.seal_with_sequence(session, proto::EnvelopeKind::to_agent,
                                                       proto::make_sequence(0, counter), payload));
    }
    std::size_t next = 0;
    u64 delivered = 0;
    test::AllocationScope allocations;
    for (auto _ : state) {
        if (next == datagrams.size()) {
            next = 0;
            up.link.current->replay = {};
        }
        const link::LinkReceiveOutcome outcome =
            link::link_receive(up.link, 1, up.context, datagrams[next++]);
        delivered += outcome.data.size();
        benchmark::DoNotOptimize(outcome);
    }
    const u64 allocated = allocations.count();
    if (delivered != static_cast<std::size_t>(state.iterations()) * proto::k_max_payload_len)
        state.SkipWithError("a datagram was dropped");
    state.SetBytesProcessed(static_cast<i64>(delivered));
    state.counters["allocs"] = benchmark::Counter(static_cast<double>(allocated));
}
BENCHMARK(BM_ReceiveFullDataDatagram);

void BM_SealFullDataDatagram(benchmark::State& state) {
    UpLink up;
    const ByteBuffer payload(proto::k_max_payload_len, 0x5A);
    std::array<u8, proto::k_max_datagram_len> buffer{};
    test::AllocationScope allocations;
    for (auto _ : state) {
        auto length = link::link_seal_data(up.link, payload, buffer);
        benchmark::DoNotOptimize(length);
    }
    const u64 allocated = allocations.count();
    state.SetBytesProcessed(state.iterations() * static_cast<i64>(payload.size()));
    state.counters["allocs"] = benchmark::Counter(static_cast<double>(allocated));
}
BENCHMARK(BM_SealFullDataDatagram);

// Each check moves the highest counter on by the step: 1 stays in a word, 64 clears one word,
// 1024 and more clear the whole ring.
void BM_ReplayWindowAdvance(benchmark::State& state) {
    const u64 step = static_cast<u64>(state.range(0));
    link::ReplayWindows windows{};
    u64 counter = 0;
    for (auto _ : state) {
        counter += step;
        if (counter > proto::k_max_sequence_counter) {
            counter = step;
            windows = {};
        }
        benchmark::DoNotOptimize(link::replay_window_check(windows, counter));
    }
}
BENCHMARK(BM_ReplayWindowAdvance)->Arg(1)->Arg(64)->Arg(1024)->Arg(1 << 20);

// Counters arriving out of order inside the window.
void BM_ReplayWindowReordered(benchmark::State& state) {
    link::ReplayWindows windows{};
    u64 base = 2000;
    u64 i = 0;
    for (auto _ : state) {
        const u64 counter = (i & 1) != 0 ? base - 500 + (i % 400) : base;
        benchmark::DoNotOptimize(link::replay_window_check(windows, counter));
        ++i;
        base += 1;
    }
}
BENCHMARK(BM_ReplayWindowReordered);

}  // namespace

BENCHMARK_MAIN();
