// Boost routing's data path against the kernel's: iperf3 from the pc to a game address that
// boost routes (its connection ends in the engine's user-space stack and goes on to the entry
// PoP's address), and to an address of the same edge that it does not route, in the same run
// on the boost test bed. Prints the throughput of each, the round trip of small echoes through
// each, and the process's CPU time while each transfer ran (the engine is the only busy part of
// this process; iperf3 runs in processes of its own). Needs root and iperf3.

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/boost/bed/edge_bed.hpp"
#include "agent/boost/bed/pop_lists.hpp"
#include "agent/boost/run_engine.hpp"
#include "agent/state/boost_status.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "platform/tcp_stream.hpp"
#include "testkit/eventually.hpp"
#include "testkit/spawned_program.hpp"
#include "testkit/temp_dir.hpp"

namespace {

using namespace veskaloom;
using namespace veskaloom::boost;
using namespace veskaloom::boost::test;
using namespace std::chrono_literals;

// Compares two paths to one edge from a single process. run() builds the bed, starts an iperf3
// server there, stubs the lookup, writes a signed list cache and runs the engine on its own
// thread. Measuring waits until the status file shows the engine on with two measured places; then
// the transfers and the echoes run one after another, direct before boosted, so they never share
// the machine. Each measurement returns an optional, and the table is printed only when all four
// are present.
constexpr Ipv4Address k_usual = game_address(1);   // routed: PoP 1's address for the game
constexpr Ipv4Address k_entry = game_address(2);   // where the lookup sends it: PoP 2's
constexpr Ipv4Address k_direct = game_address(4);  // in no list: the kernel's way
constexpr u16 k_iperf_port = 5201;
constexpr int k_seconds = 5;
constexpr int k_echoes = 2000;

// Both PoPs' lookup stubs give this same answer, so whichever PoP is asked, the active link is PoP
// 2 and the way in is k_entry.
std::string way_to_pop_2() {
    return R"({"state":"online","mesh":false,"links":[{"pop_id":2,"role":"active","agent_rtt_ms":10}],)"
           R"("pop_rtt_ms":{}})";
}

// Sums user and system time over all threads of this process, so the engine's thread is counted
// and the iperf3 children are not. For example, 1.25 s of user time and 0.50 s of system time give
// 1.75.
double cpu_seconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

struct Transfer {
    double gbit_per_s = 0;
    double cpu_share = 0;  // of one core, this process
};

// Runs one iperf3 client to the end and takes this process's CPU time as a share of the elapsed
// time: 2.5 CPU seconds over 5 s give 0.5 of a core. Returns nothing if the client fails or its
// report is not JSON.
std::optional<Transfer> iperf(Ipv4Address to) {
    const double cpu_before = cpu_seconds();
    const auto start = std::chrono::steady_clock::now();
    // The limit is 25 s: the 5 s transfer plus 20 s for starting, connecting and reporting.
    const Result<platform::ProgramOutput> client =
        platform::run_program({IPERF3_PROGRAM, "-c", to.to_string(), "-p", std::to_string(k_iperf_port), "-t",
                               std::to_string(k_seconds), "-J"},
                              std::chrono::seconds(k_seconds + 20));
    // Both clocks are read before the report is parsed, so parsing adds nothing to the CPU figure.
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double cpu = cpu_seconds() - cpu_before;
    if (!client || client->exit_code != 0) {
        std::fprintf(stderr, "iperf3 to %s failed: %s\n", to.to_string().c_str(),
                     client ? client->out.c_str() : client.error().to_string().c_str());
        return std::nullopt;
    }
    // With exceptions turned off, bad JSON comes back as a discarded value, which the next line
    // tests.
    const nlohmann::json report = nlohmann::json::parse(client->out, nullptr, false);
    if (report.is_discarded()) return std::nullopt;
    // The receiver's rate counts what arrived, not what the sender had queued; 9.4e9 bits per
    // second becomes 9.4.
    return Transfer{report["end"]["sum_received"]["bits_per_second"].get<double>() / 1e9, cpu / wall};
}

// The median round trip of 64-byte echoes over one connection, in microseconds.
std::optional<double> echo_round_trip_us(Ipv4Address to) {
    Result<platform::TcpStream> stream = platform::TcpStream::connect({to, k_echo_port}, 5000);
    if (!stream || !stream->set_receive_timeout(5000)) return std::nullopt;
    ByteBuffer message(64, 0x5a);
    ByteBuffer back(message.size());
    std::vector<double> trips;
    for (int i = 0; i < k_echoes; ++i) {
        const auto start = std::chrono::steady_clock::now();
        if (!stream->write_all(message)) return std::nullopt;
        // TCP may return an echo in pieces, so this reads until all 64 bytes are back: after a
        // first piece of 40, the next read has room for 24. A read of 0 means the peer closed, and
        // without that test the loop would not end.
        for (std::size_t got = 0; got < back.size();) {
            Result<std::size_t> read = stream->read_some(MutableByteView(back).subspan(got));
            if (!read || *read == 0) return std::nullopt;
            got += *read;
        }
        trips.push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    // Only the element at index 1000 needs to be in its sorted place, so a full sort is not
    // needed. With an even count this is the upper of the two middle values.
    std::nth_element(trips.begin(), trips.begin() + k_echoes / 2, trips.end());
    return trips[k_echoes / 2];
}

// Polled while the engine starts, so a file that is missing or does not parse yet just means "not
// ready". Both places must have a ping, since before that the engine may not have what it needs to
// choose between them.
bool boost_is_measured(const platform::AgentPaths& paths) {
    const auto text = platform::read_text_file_capped(paths.state_dir / "boost" / "status.json", 1 << 20);
    if (!text) return false;
    const Result<state::BoostStatus> status = state::deserialize_boost_status(*text);
    return status && status->state == state::BoostState::on && status->places.size() == 2 &&
           status->places[0].ping_ms && status->places[1].ping_ms;
}

int run() {
    Result<std::unique_ptr<EdgeBed>> made = EdgeBed::create({{1, 40}, {2, 5}}, {k_usual, k_entry, k_direct});
    if (!made) {
        std::fprintf(stderr, "cannot make the test bed: %s\n", made.error().to_string().c_str());
        return 1;
    }
    const std::unique_ptr<EdgeBed> bed = made.release_value();
    const veskaloom::test::TempDir dir;
    // Started inside the in_edge callback but needed until run() returns, hence an optional out
    // here. Being declared after the bed and the directory, it is destroyed before both of them.
    std::optional<veskaloom::test::SpawnedProgram> server;
    bed->in_edge([&] {
        server.emplace(std::vector<std::string>{IPERF3_PROGRAM, "-s", "-p", std::to_string(k_iperf_port)},
                       dir.path() / "iperf3-server.log");
    });
    // The 5201 in the first path has to follow k_iperf_port if that changes.
    for (const char* path : {"/v1/endpoint/1/tcp/5201", "/v1/endpoint/1/tcp/25565"})
        for (const u16 pop : {u16{1}, u16{2}})
            bed->lookup(pop).on("GET", path, {veskaloom::test::StubResponse(200, way_to_pop_2())});

    const platform::AgentPaths paths = platform::paths_in_dir(dir.path());
    std::filesystem::create_directories(paths.state_dir / "boost");
    const ListSigner signer;
    // The two entries pair the same 1 with different addresses, one per PoP. k_direct is left out
    // on purpose of both, which is what keeps it on the kernel's way.
    signer.write_cache(paths.state_dir, 1,
                       {{.id = 1, .pairs = {{1, k_usual}}}, {.id = 2, .pairs = {{1, k_entry}}}});
    BoostSettings settings;
    settings.paths = paths;
    settings.trusted_keys = signer.trusted_keys();
    settings.probe_port = k_lookup_port;
    auto [stop, stop_request] = async::make_oneshot<BoostStop>();
    // Written by the engine's thread and read here only after join(), so it needs no lock.
    Result<void> end;
    // The lambda is mutable because it moves its own request into the engine. It moves settings
    // too, through a reference, so settings must not be used here once the thread has started.
    std::thread engine([&, request = std::move(stop_request)]() mutable {
        end = run_boost_engine(std::move(settings), std::move(request));
    });
    // Stays 1 unless every measurement succeeds.
    int code = 1;
    if (!veskaloom::test::eventually([&] { return boost_is_measured(paths); }, 15s)) {
        std::fprintf(stderr, "boost did not come on\n");
    } else {
        std::this_thread::sleep_for(500ms);  // iperf3's server listening
        const std::optional<Transfer> direct = iperf(k_direct);
        const std::optional<Transfer> boosted = iperf(k_usual);
        const std::optional<double> direct_trip = echo_round_trip_us(k_direct);
        const std::optional<double> boosted_trip = echo_round_trip_us(k_usual);
        // The last condition proves that the boosted echoes reached PoP 2's address. Without it, a
        // run in which nothing was rerouted would print two kernel figures as a comparison.
        if (direct && boosted && direct_trip && boosted_trip && !bed->echo_connections(k_entry).empty()) {
            std::printf("%-40s %12s %12s\n", "", "boost", "direct");
            std::printf("%-40s %12.2f %12.2f\n", "iperf3 TCP throughput, Gbit/s", boosted->gbit_per_s,
                        direct->gbit_per_s);
            std::printf("%-40s %12.1f %12.1f\n", "64-byte echo round trip (median), us", *boosted_trip,
                        *direct_trip);
            // The difference of the two medians: 85.0 boosted and 60.0 direct give 25.0.
            std::printf("%-40s %12.2f\n", "added round trip, us", *boosted_trip - *direct_trip);
            std::printf("%-40s %12.2f %12.2f\n", "this process's CPU, cores", boosted->cpu_share,
                        direct->cpu_share);
            code = 0;
        } else {
            std::fprintf(stderr, "a measurement failed\n");
        }
    }
    (void)stop.send(BoostStop{});
    // The engine's thread uses locals of this function by reference, so it must finish before they
    // go away and before its result is read.
    engine.join();
    if (!end) std::fprintf(stderr, "the engine failed: %s\n", end.error().to_string().c_str());
    return code;
}

}  // namespace

int main() {
    try {
        return run();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
}
