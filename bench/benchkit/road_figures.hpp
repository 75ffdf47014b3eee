#pragma once
// What the benchmarks of the whole road share: one TCP connection's bulk transfer each way
// against a game server the kernel plays, socat relaying kernel to kernel as the baseline beside
// our figure, the CPU time of a process, figures spread over interleaved runs, and the rows they
// print. Every kernel TCP socket here runs the congestion control k_congestion.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/ipv4.hpp"
#include "platform/unique_fd.hpp"
#include "testkit/spawned_program.hpp"

namespace veskaloom::bench {

using Clock = std::chrono::steady_clock;

inline constexpr const char* k_congestion = "cubic";

double seconds_since(Clock::time_point start);

// Runs a benchmark that needs root for its network namespaces: `run`'s exit code, or 0 with a
// word why it did not run.
int run_as_root(int (*run)());

// User plus system CPU seconds the process `pid` has used so far.
double cpu_seconds(pid_t pid);

// Pins k_congestion on a kernel TCP socket.
void pin_congestion(int socket);

// Makes a player's connected TCP socket (blocking).
using Connect = std::function<platform::UniqueFd()>;

// One transfer of `bytes` over a fresh connection `connect` makes to the game server the kernel
// plays on `server`: MB/s, 0 when it stopped short.
double upload_mb_s(Ipv4Endpoint server, std::size_t bytes, const Connect& connect);
double download_mb_s(Ipv4Endpoint server, std::size_t bytes, const Connect& connect);

// socat relaying kernel to kernel: listens on 127.0.0.1:`port` (SOCK_STREAM or SOCK_DGRAM)
// and relays each connection or datagram to `target`.
class SocatRelay {
public:
    SocatRelay(int type, u16 port, Ipv4Endpoint target, std::filesystem::path log);
    Ipv4Endpoint endpoint() const { return endpoint_; }
    // A player's TCP socket connected through the relay.
    platform::UniqueFd connect() const;

private:
    Ipv4Endpoint endpoint_;
    test::SpawnedProgram program_;
};

// The least, middle and greatest of a set of figures.
struct Spread {
    double min = 0;
    double median = 0;
    double max = 0;
};
Spread spread_of(std::vector<double> figures);

// "median (min .. max)".
std::string spread_text(const Spread& spread);

// A row beside socat: our figure, socat's and their ratio; and the header above such rows, whose
// figures take `width` characters (26 for spreads).
void print_header(int width = 12);
void print_row(const char* what, double road, double socat, const char* unit);
void print_spread_row(const char* what, const Spread& road, const Spread& socat, const char* unit);

}  // namespace veskaloom::bench
