/*
 * Times bulk TCP transfers between a player's socket and a server started for each transfer, runs
 * socat as the relay to compare with, and formats the figures. A transfer starts its server first,
 * has the caller's Connect make the player's socket, moves a fixed number of bytes with give and
 * take, and closes the server before it works out the result. The receiving end does the counting,
 * so bytes that were sent but did not arrive turn the figure into 0.
 */
#include "benchkit/road_figures.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include "testkit/local_servers.hpp"
#include "testkit/player_road.hpp"

namespace veskaloom::bench {

namespace {

constexpr std::size_t k_chunk = 65536;
constexpr int k_transfer_timeout_ms = 30000;

// Sends full chunks and a shorter last one: 200,000,000 bytes are 3051 chunks of 65,536 and a rest
// of 49,664. It stops without a word when a send fails; the receiver's count then shows it.
void give(int socket, std::size_t bytes) {
    const ByteBuffer chunk(k_chunk, 0x5a);
    for (std::size_t sent = 0; sent < bytes; sent += chunk.size())
        if (!test::send_all(socket, ByteView(chunk).first(std::min(chunk.size(), bytes - sent)))) return;
}

// Reads until `bytes` came or the stream ended; gives how many came.
std::size_t take(int socket, std::size_t bytes) {
    ByteBuffer buffer(k_chunk);
    std::size_t got = 0;
    while (got < bytes) {
        // Each read asks for a full buffer, so the count could pass the wanted number if the peer
        // sent more. Callers compare for equality, so the sender has to send exactly that many.
        const ssize_t read = ::recv(socket, buffer.data(), buffer.size(), 0);
        if (read <= 0) break;
        got += static_cast<std::size_t>(read);
    }
    return got;
}

// Megabytes are decimal: 200,000,000 bytes in 0.5 s are 400 MB/s.
double mb_per_second(std::size_t bytes, double seconds) {
    return seconds > 0 ? static_cast<double>(bytes) / 1e6 / seconds : 0;
}

}  // namespace

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

int run_as_root(int (*run)()) {
    if (::geteuid() != 0) {
        std::fprintf(stderr, "the benchmark needs root for its network namespaces\n");
        return 0;
    }
    return run();
}

double cpu_seconds(pid_t pid) {
    // Fields 14 and 15 of /proc/PID/stat, in clock ticks, after the command name in parentheses.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    const std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The command name can itself hold blanks and parentheses, so the fields are counted from the
    // last closing one. Two characters further on field 3 begins, which is why index starts at 3.
    // If the file cannot be read, the text is empty and the result is 0.
    const std::size_t name_end = text.rfind(')');
    if (name_end == std::string::npos) return 0;
    std::istringstream fields(text.substr(name_end + 2));
    std::string field;
    double ticks = 0;
    for (int index = 3; fields >> field && index <= 15; ++index)
        if (index >= 14) ticks += std::stod(field);
    // At 100 ticks per second, 250 user and 50 system ticks make 3.0 seconds.
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

void pin_congestion(int socket) {
    ::setsockopt(socket, IPPROTO_TCP, TCP_CONGESTION, k_congestion, std::strlen(k_congestion));
}

double upload_mb_s(Ipv4Endpoint server, std::size_t bytes, const Connect& connect) {
    // Declared ahead of the sink because its handler reads it, but set after the connect, so that
    // connecting is not timed. The handler calls take first, and the bytes it waits for are sent
    // only after the start is set.
    std::optional<Clock::time_point> start;
    double took = 0;
    std::size_t got = 0;
    test::TcpTestServer sink(server, [&](platform::UniqueFd connection, Ipv4Endpoint) {
        pin_congestion(connection.get());
        got = take(connection.get(), bytes);
        took = seconds_since(*start);
    });
    const platform::UniqueFd player = connect();
    test::set_socket_timeouts(player.get(), k_transfer_timeout_ms);
    start = Clock::now();
    // The clock stops in the sink once the last byte has arrived, not here, where bytes can still
    // sit in buffers. The shutdown ends the stream; the one-byte receive then waits, within the
    // timeout, for the sink to drop its connection, which it does after writing got and took.
    give(player.get(), bytes);
    ::shutdown(player.get(), SHUT_WR);
    (void)test::receive_exactly(player.get(), 1);
    sink.close();
    return got == bytes ? mb_per_second(bytes, took) : 0;
}

double download_mb_s(Ipv4Endpoint server, std::size_t bytes, const Connect& connect) {
    test::TcpTestServer source(server, [&](platform::UniqueFd connection, Ipv4Endpoint) {
        pin_congestion(connection.get());
        give(connection.get(), bytes);
    });
    const platform::UniqueFd player = connect();
    test::set_socket_timeouts(player.get(), k_transfer_timeout_ms);
    const auto start = Clock::now();
    // Here the player is the receiver, so the count and the clock are both on this side.
    const std::size_t got = take(player.get(), bytes);
    const double seconds = seconds_since(start);
    source.close();
    return got == bytes ? mb_per_second(bytes, seconds) : 0;
}

// The TCP relay listens with fork, so one relay can serve an upload and then a download, each in a
// child process. The UDP relay has no fork and stays with the first peer that sends to it.
SocatRelay::SocatRelay(int type, u16 port, Ipv4Endpoint target, std::filesystem::path log)
    : endpoint_{Ipv4Address{127, 0, 0, 1}, port},
      program_({SOCAT_PROGRAM,
                std::string(type == SOCK_STREAM ? "TCP4-LISTEN:" : "UDP4-LISTEN:") + std::to_string(port) +
                    ",bind=127.0.0.1,reuseaddr" + (type == SOCK_STREAM ? ",fork" : ""),
                std::string(type == SOCK_STREAM ? "TCP4:" : "UDP4:") + target.to_string()},
               std::move(log)) {
    if (type == SOCK_STREAM)
        test::wait_for_tcp_listener(endpoint_);
    else
        ::usleep(300000);  // a UDP listener cannot be asked whether it is up
}

platform::UniqueFd SocatRelay::connect() const {
    platform::UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    pin_congestion(socket.get());
    test::connect_player(socket.get(), endpoint_, 10000);
    return socket;
}

// Takes a copy because it sorts. The middle is the element at size / 2, so an even count gives the
// upper of the two: 1, 2, 3, 4 has the median 3.
Spread spread_of(std::vector<double> figures) {
    if (figures.empty()) return {};
    std::sort(figures.begin(), figures.end());
    return {figures.front(), figures[figures.size() / 2], figures.back()};
}

std::string spread_text(const Spread& spread) {
    char text[64];
    std::snprintf(text, sizeof text, "%.1f (%.1f .. %.1f)", spread.median, spread.min, spread.max);
    return text;
}

// The widths have to agree with the rows: 12 fits the number columns of print_row and 26 the text
// columns of print_spread_row. The 9 of the last column are the ratio's 8 characters and its x.
void print_header(int width) {
    std::printf("%-34s %*s %*s %9s\n", "", width, "whole road", width, "socat", "ratio");
}

void print_row(const char* what, double road, double socat, const char* unit) {
    std::printf("%-34s %12.1f %12.1f %8.2fx  %s\n", what, road, socat, road / socat, unit);
}

// The ratio is that of the medians; the least and greatest figures do not enter it.
void print_spread_row(const char* what, const Spread& road, const Spread& socat, const char* unit) {
    std::printf("%-34s %26s %26s %8.2fx  %s\n", what, spread_text(road).c_str(), spread_text(socat).c_str(),
                road.median / socat.median, unit);
}

}  // namespace veskaloom::bench
