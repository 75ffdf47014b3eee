// The latency the agent adds to game traffic, with 500 players on the road at once: each sends
// 30 to 60 small UDP packets a second to a game server on 127.0.0.1 that echoes every one, so as
// many come back. A packet socket on the agent's loopback sees every datagram as it is written,
// with the kernel's time stamp: a player's packet arriving in an envelope from the PoP and the
// same bytes written into the game server's socket give the way in, the game server's echo and
// the envelope the agent writes toward the PoP give the way back. Prints p50 and p99 of each way
// and of both, and the agent's CPU for the load. Needs root; prints its figures.

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <optional>
#include <random>
#include <thread>
#include <unordered_map>
#include <vector>

#include "benchkit/road_figures.hpp"
#include "benchkit/serving_stage.hpp"
#include "testkit/local_servers.hpp"

namespace {

using namespace veskaloom;
using namespace veskaloom::test;
using namespace veskaloom::bench;

constexpr u16 k_public_port = 27015;
constexpr u16 k_server_port = 7002;
constexpr u16 k_pop_port = 7844;
constexpr std::size_t k_players = 500;
constexpr double k_least_rate = 30;
constexpr double k_most_rate = 60;
constexpr std::size_t k_payload = 64;
constexpr auto k_warm_up = std::chrono::seconds(3);
constexpr auto k_measured = std::chrono::seconds(10);
constexpr u64 k_magic = 0x766b6c6174656e63;  // marks the players' packets

// The mark in a player's packet: whose it is and its number.
struct Mark {
    u32 player = 0;
    u32 sequence = 0;
    bool operator==(const Mark&) const = default;
};
struct MarkHash {
    std::size_t operator()(const Mark& mark) const { return (u64{mark.player} << 32) | mark.sequence; }
};

std::optional<Mark> find_mark(ByteView bytes) {
    const void* at = ::memmem(bytes.data(), bytes.size(), &k_magic, sizeof k_magic);
    if (!at) return std::nullopt;
    const std::size_t offset = static_cast<std::size_t>(static_cast<const u8*>(at) - bytes.data());
    if (offset + sizeof k_magic + 8 > bytes.size()) return std::nullopt;
    Mark mark;
    std::memcpy(&mark.player, bytes.data() + offset + 8, 4);
    std::memcpy(&mark.sequence, bytes.data() + offset + 12, 4);
    return mark;
}

// Watches the loopback of this namespace and pairs the time stamps of each marked packet.
class Watch {
public:
    Watch() : socket_(::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_ALL))) {
        const int on = 1;
        ::setsockopt(socket_.get(), SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
        const int buffer = 64 << 20;
        ::setsockopt(socket_.get(), SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof buffer);
        timeval limit{0, 100000};
        ::setsockopt(socket_.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        sockaddr_ll address{};
        address.sll_family = AF_PACKET;
        // All protocols: only a tap of every packet sees them on their way out.
        address.sll_protocol = htons(ETH_P_ALL);
        address.sll_ifindex = static_cast<int>(::if_nametoindex("lo"));
        ::bind(socket_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
        thread_ = std::thread([this] { run(); });
    }
    ~Watch() { stop(); }

    void start_counting() { counting_ = true; }
    void stop() {
        stopping_ = true;
        if (thread_.joinable()) thread_.join();
    }
    // Microseconds per packet; read after stop().
    const std::vector<double>& way_in() const { return way_in_; }
    const std::vector<double>& way_back() const { return way_back_; }
    const std::vector<double>& both() const { return both_; }

private:
    void run() {
        std::array<u8, 2048> buffer{};
        alignas(cmsghdr) u8 control[CMSG_SPACE(sizeof(timespec))];
        while (!stopping_) {
            sockaddr_ll from{};
            iovec io{buffer.data(), buffer.size()};
            msghdr message{};
            message.msg_name = &from;
            message.msg_namelen = sizeof from;
            message.msg_iov = &io;
            message.msg_iovlen = 1;
            message.msg_control = control;
            message.msg_controllen = sizeof control;
            const ssize_t got = ::recvmsg(socket_.get(), &message, 0);
            // Each packet on the loopback is seen twice; the copy on its way out is stamped when
            // its socket wrote it.
            if (got <= 0 || from.sll_pkttype != PACKET_OUTGOING) continue;
            const cmsghdr* stamp = CMSG_FIRSTHDR(&message);
            if (!stamp || stamp->cmsg_type != SO_TIMESTAMPNS) continue;
            timespec at{};
            std::memcpy(&at, CMSG_DATA(stamp), sizeof at);
            take(ByteView(buffer).first(static_cast<std::size_t>(got)),
                 static_cast<double>(at.tv_sec) * 1e6 + static_cast<double>(at.tv_nsec) / 1e3);
        }
    }

    void take(ByteView packet, double at_us) {
        if (packet.size() < sizeof(iphdr) + sizeof(udphdr)) return;
        iphdr ip{};
        std::memcpy(&ip, packet.data(), sizeof ip);
        if (ip.version != 4 || ip.protocol != IPPROTO_UDP) return;
        const std::size_t header = std::size_t{ip.ihl} * 4;
        udphdr udp{};
        std::memcpy(&udp, packet.data() + header, sizeof udp);
        const std::optional<Mark> mark = find_mark(packet.subspan(header + sizeof udp));
        if (!mark) return;
        const u16 source = ntohs(udp.source);
        const u16 destination = ntohs(udp.dest);
        if (source == k_pop_port) {
            arrived_[*mark] = at_us;  // from the PoP, into the agent's link socket
        } else if (destination == k_server_port) {
            const auto arrived = arrived_.find(*mark);
            if (arrived != arrived_.end()) in_agent_[*mark] = at_us - arrived->second;
        } else if (source == k_server_port) {
            answered_[*mark] = at_us;
        } else if (destination == k_pop_port) {
            const auto answered = answered_.find(*mark);
            const auto in = in_agent_.find(*mark);
            if (answered != answered_.end() && in != in_agent_.end() && counting_) {
                way_in_.push_back(in->second);
                way_back_.push_back(at_us - answered->second);
                both_.push_back(in->second + at_us - answered->second);
            }
            arrived_.erase(*mark);
            in_agent_.erase(*mark);
            answered_.erase(*mark);
        }
    }

    platform::UniqueFd socket_;
    std::atomic<bool> stopping_ = false;
    std::atomic<bool> counting_ = false;
    std::unordered_map<Mark, double, MarkHash> arrived_;
    std::unordered_map<Mark, double, MarkHash> in_agent_;
    std::unordered_map<Mark, double, MarkHash> answered_;
    std::vector<double> way_in_;
    std::vector<double> way_back_;
    std::vector<double> both_;
    std::thread thread_;
};

// The players: each sends at its own steady rate, from a random start, until `until`.
void play(std::vector<platform::UniqueFd>& players, Clock::time_point until) {
    std::mt19937_64 random(29);
    std::uniform_real_distribution<double> rate(k_least_rate, k_most_rate);
    std::vector<std::chrono::nanoseconds> period(players.size());
    std::vector<Clock::time_point> next(players.size());
    std::vector<u32> sequence(players.size(), 0);
    const Clock::time_point start = Clock::now();
    for (std::size_t i = 0; i < players.size(); ++i) {
        period[i] = std::chrono::nanoseconds(static_cast<i64>(1e9 / rate(random)));
        next[i] = start + std::chrono::nanoseconds(static_cast<i64>(
                              std::uniform_real_distribution<double>(0, 1)(random) * 1e9 / k_least_rate));
    }
    std::array<u8, k_payload> payload{};
    std::memcpy(payload.data(), &k_magic, sizeof k_magic);
    for (Clock::time_point now = start; now < until; now = Clock::now()) {
        for (std::size_t i = 0; i < players.size(); ++i) {
            if (next[i] > now) continue;
            const u32 player = static_cast<u32>(i);
            std::memcpy(payload.data() + 8, &player, 4);
            std::memcpy(payload.data() + 12, &sequence[i], 4);
            ++sequence[i];
            ::send(players[i].get(), payload.data(), payload.size(), MSG_DONTWAIT);
            next[i] += period[i];
        }
        std::this_thread::sleep_until(*std::min_element(next.begin(), next.end()));
    }
}

double percentile(std::vector<double> values, double part) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1,
                           static_cast<std::size_t>(part * static_cast<double>(values.size())))];
}

int run() {
    Result<std::unique_ptr<EdgeStage>> opened = open_serving_stage(
        {{}, {{1, 17, k_public_port, {}}}, "[[tunnel]]\nid = \"1\"\nlocal = \"127.0.0.1:7002\"\n"});
    if (!opened) {
        std::fprintf(stderr, "%s\n", opened.error().to_string().c_str());
        return 1;
    }
    EdgeStage& stage = **opened;

    const UdpTestServer echo({Ipv4Address{127, 0, 0, 1}, k_server_port}, [](ByteView datagram, Ipv4Endpoint) {
        return ByteBuffer(datagram.begin(), datagram.end());
    });
    std::vector<platform::UniqueFd> players;
    for (std::size_t i = 0; i < k_players; ++i) {
        platform::UniqueFd socket = stage.player_socket(SOCK_DGRAM);
        const sockaddr_in to = socket_address(stage.public_endpoint(k_public_port));
        ::connect(socket.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to);
        players.push_back(std::move(socket));
    }

    // The CPU first, with nobody watching: a tap on the loopback costs every sender a copy.
    double agent_cpu = 0;
    double simulator_cpu = 0;
    std::optional<Watch> watch;
    std::thread measure([&] {
        std::this_thread::sleep_for(k_warm_up);
        const double agent_before = cpu_seconds(stage.agent().pid());
        const double simulator_before = cpu_seconds(stage.simulator_pid());
        std::this_thread::sleep_for(k_measured);
        agent_cpu = cpu_seconds(stage.agent().pid()) - agent_before;
        simulator_cpu = cpu_seconds(stage.simulator_pid()) - simulator_before;
        watch.emplace();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        watch->start_counting();
        std::this_thread::sleep_for(k_measured);
        watch->stop();
    });
    play(players, Clock::now() + k_warm_up + 2 * k_measured + std::chrono::milliseconds(300));
    measure.join();

    const double seconds = std::chrono::duration<double>(k_measured).count();
    std::printf("%zu players, each %.0f to %.0f packets of %zu bytes a second both ways, %.0f s measured\n",
                k_players, k_least_rate, k_most_rate, k_payload, seconds);
    std::printf("round trips seen through the agent: %zu (%.0f a second)\n", watch->both().size(),
                static_cast<double>(watch->both().size()) / seconds);
    std::printf("%-44s %10s %10s\n", "latency the agent adds, microseconds", "p50", "p99");
    const auto row = [](const char* what, const std::vector<double>& values) {
        std::printf("%-44s %10.1f %10.1f\n", what, percentile(values, 0.5), percentile(values, 0.99));
    };
    row("link socket -> game server socket", watch->way_in());
    row("game server socket -> link socket", watch->way_back());
    row("both ways", watch->both());
    std::printf("CPU of the agent process: %.1f%% of one core; of the simulator: %.1f%%\n",
                100 * agent_cpu / seconds, 100 * simulator_cpu / seconds);
    return 0;
}

}  // namespace

int main() { return veskaloom::bench::run_as_root(run); }
