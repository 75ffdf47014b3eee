/*
 * Fakes a network edge in a second network namespace, joined to the caller's by a veth pair. PoP
 * addresses answer pings and serve HTTP lookups there, and both PoP and game addresses echo UDP
 * and TCP. The link is built first, then the sockets are opened from inside the edge namespace,
 * and the one thread that serves pings and echoes starts last. Tests steer a PoP through atomics
 * which that thread reads, and get the recorded echo connections under a mutex. Teardown stops the
 * thread before the state it uses goes away.
 */
#include "agent/boost/bed/edge_bed.hpp"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <unistd.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <exception>
#include <thread>

#include "base/async/ip.hpp"
#include "platform/os_error.hpp"
#include "proto/control.hpp"
#include "testkit/ip_command.hpp"

namespace veskaloom::boost::test {

namespace asio = ::boost::asio;
using asio::ip::tcp;
using asio::ip::udp;

using veskaloom::test::ip;

namespace {

// Errors come back as values instead of exceptions, so a loop can pass over a failed receive and
// carry on.
constexpr auto k_awaitable = asio::as_tuple(asio::use_awaitable);

std::string prefix(Ipv4Address address, int length) {
    return address.to_string() + "/" + std::to_string(length);
}

}  // namespace

// The fields tests change or read are atomic, because the server thread uses them at the same
// time. The coroutines hold a reference to the Pop, so it must stay at one address and outlive
// that thread.
struct EdgeBed::Pop {
    u16 id = 0;
    std::atomic<u32> delay_ms{0};
    std::atomic<bool> silent{false};
    std::atomic<u64> pings{0};
};

// The fake edge's own servers on one thread: the PoPs' pongs and the echoes.
class EdgeBed::Servers {
public:
    // Stopping comes first, since the waiting coroutines would otherwise keep run from returning
    // and the join would hang. The thread is not joinable when setup failed before start.
    ~Servers() {
        io_.stop();
        if (thread_.joinable()) thread_.join();
    }

    // In the edge namespace.
    void open_pop(Pop& pop) {
        // A socket stays in the namespace of the thread that opened it, so the server thread can
        // use it without entering the edge namespace. The coroutine shares ownership and keeps it
        // open.
        auto socket =
            std::make_shared<udp::socket>(io_, async::udp_endpoint({pop_address(pop.id), k_pop_port}));
        asio::co_spawn(io_, answer_pings(pop, socket), asio::detached);
    }

    void open_echo(Ipv4Address address) {
        auto datagrams = std::make_shared<udp::socket>(io_, async::udp_endpoint({address, k_echo_port}));
        asio::co_spawn(io_, echo_datagrams(datagrams), asio::detached);
        auto acceptor = std::make_shared<tcp::acceptor>(io_, async::tcp_endpoint({address, k_echo_port}));
        asio::co_spawn(io_, accept_echoes(acceptor, address), asio::detached);
    }

    std::vector<ByteBuffer> echo_connections(Ipv4Address address) const {
        std::lock_guard lock(mutex_);
        const auto found = connections_.find(address);
        return found == connections_.end() ? std::vector<ByteBuffer>{} : found->second;
    }

    // Call it after the sockets are opened: run returns at once when there is no work to wait for.
    void start() {
        thread_ = std::thread([this] {
            try {
                io_.run();
            } catch (const std::exception& error) {
                std::fprintf(stderr, "fake edge: %s\n", error.what());
            }
        });
    }

private:
    asio::awaitable<void> answer_pings(Pop& pop, std::shared_ptr<udp::socket> socket) {
        std::array<u8, 256> buffer;
        for (;;) {
            udp::endpoint sender;
            auto [error, length] =
                co_await socket->async_receive_from(asio::buffer(buffer), sender, k_awaitable);
            // Cancellation ends the loop; after another error it keeps receiving.
            if (error == asio::error::operation_aborted) co_return;
            if (error) continue;
            const auto packet = proto::decode_control_packet(ByteView(buffer).first(length));
            const auto* ping = packet ? std::get_if<proto::Ping>(&packet->message) : nullptr;
            if (ping == nullptr) continue;
            // Counted before the silence check, so tests can see pings that get no answer.
            pop.pings.fetch_add(1);
            if (pop.silent.load()) continue;
            // Each pong has its own buffer, because several delayed pongs can be waiting at once.
            auto pong = std::make_shared<std::array<u8, 64>>();
            const proto::Message answer = proto::Pong{ping->token, pop.id, false};
            const auto written = proto::encode_unauthenticated_control(answer, *pong);
            if (!written) continue;
            // The delay runs in a coroutine of its own, so a slow pong does not hold up the next
            // ping.
            asio::co_spawn(io_, send_later(socket, pong, *written, sender, pop.delay_ms.load()),
                           asio::detached);
        }
    }

    asio::awaitable<void> send_later(std::shared_ptr<udp::socket> socket,
                                     std::shared_ptr<std::array<u8, 64>> pong, std::size_t length,
                                     udp::endpoint to, u32 delay_ms) {
        asio::steady_timer timer(io_, std::chrono::milliseconds(delay_ms));
        co_await timer.async_wait(k_awaitable);
        co_await socket->async_send_to(asio::buffer(pong->data(), length), to, k_awaitable);
    }

    asio::awaitable<void> echo_datagrams(std::shared_ptr<udp::socket> socket) {
        std::array<u8, 2048> buffer;
        for (;;) {
            udp::endpoint sender;
            auto [error, length] =
                co_await socket->async_receive_from(asio::buffer(buffer), sender, k_awaitable);
            if (error == asio::error::operation_aborted) co_return;
            if (!error)
                co_await socket->async_send_to(asio::buffer(buffer.data(), length), sender, k_awaitable);
        }
    }

    asio::awaitable<void> accept_echoes(std::shared_ptr<tcp::acceptor> acceptor, Ipv4Address address) {
        for (;;) {
            auto [error, socket] = co_await acceptor->async_accept(k_awaitable);
            if (error == asio::error::operation_aborted) co_return;
            if (!error) asio::co_spawn(io_, echo_stream(std::move(socket), address), asio::detached);
        }
    }

    asio::awaitable<void> echo_stream(tcp::socket socket, Ipv4Address address) {
        std::array<u8, 4096> buffer;
        for (bool first = true;; first = false) {
            auto [error, length] = co_await socket.async_read_some(asio::buffer(buffer), k_awaitable);
            if (error) co_return;
            // Records what the first read brought, one entry per connection that sent anything.
            // The lock is released before the write is awaited.
            if (first) {
                std::lock_guard lock(mutex_);
                connections_[address].emplace_back(buffer.begin(),
                                                   buffer.begin() + static_cast<std::ptrdiff_t>(length));
            }
            auto [write_error, written] =
                co_await asio::async_write(socket, asio::buffer(buffer.data(), length), k_awaitable);
            if (write_error) co_return;
        }
    }

    asio::io_context io_;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::map<Ipv4Address, std::vector<ByteBuffer>> connections_;
};

// Looks only in the calling thread's namespace and gives 0 when the name is unknown there.
u32 interface_index(const std::string& name) { return ::if_nametoindex(name.c_str()); }

// setns moves only the calling thread, so the body runs in a short-lived one and the caller keeps
// its own namespace. The join lets the body use the caller's locals by reference.
void EdgeBed::in_edge(const std::function<void()>& body) const {
    std::thread([&] {
        if (::setns(edge_namespace_, CLONE_NEWNET) != 0) {
            std::fprintf(stderr, "cannot enter the edge namespace\n");
            std::abort();
        }
        body();
    }).join();
}

Result<std::unique_ptr<EdgeBed>> EdgeBed::create(std::vector<FakePop> pops, std::vector<Ipv4Address> games) {
    // Moves the calling thread into a new namespace for good; threads it starts later inherit it.
    if (::unshare(CLONE_NEWNET) != 0) return platform::os_error("unshare", errno);
    std::unique_ptr<EdgeBed> bed(new EdgeBed());
    // The temporary thread makes the edge namespace and leaves an open descriptor, which keeps the
    // namespace alive after the thread ends.
    std::thread([&] {
        if (::unshare(CLONE_NEWNET) == 0)
            bed->edge_namespace_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    }).join();
    if (bed->edge_namespace_ < 0) return Error("cannot make the edge namespace");

    // The process id keeps names apart between test processes. A 7-digit id gives 10 characters,
    // within the 15 Linux allows for an interface name.
    const std::string suffix = std::to_string(::getpid());
    bed->uplink_name_ = "vkp" + suffix;
    const std::string edge_end = "vke" + suffix;
    // Names the process by its id, so the path leads to the same descriptor when another process
    // opens it.
    const std::string edge_path = "/proc/" + suffix + "/fd/" + std::to_string(bed->edge_namespace_);
    VK_TRY(ip({"link", "set", "lo", "up"}));
    VK_TRY(
        ip({"link", "add", bed->uplink_name_, "type", "veth", "peer", "name", edge_end, "netns", edge_path}));
    VK_TRY(ip({"addr", "add", prefix(k_pc_address, 24), "dev", bed->uplink_name_}));
    VK_TRY(ip({"link", "set", bed->uplink_name_, "up"}));
    // The gateway is reachable only once the uplink has its address and is up, so the route comes
    // last.
    VK_TRY(ip({"route", "add", "default", "via", k_edge_address.to_string()}));
    bed->uplink_index_ = interface_index(bed->uplink_name_);

    for (const FakePop& pop : pops) {
        auto made = std::make_unique<Pop>();
        made->id = pop.id;
        made->delay_ms = pop.delay_ms;
        bed->pops_.emplace(pop.id, std::move(made));
    }
    bed->servers_ = std::make_unique<Servers>();
    // in_edge returns nothing, so the inner lambda leaves its first failure here for the caller to
    // check.
    Result<void> configured;
    bed->in_edge([&] {
        configured = [&]() -> Result<void> {
            VK_TRY(ip({"link", "set", "lo", "up"}));
            VK_TRY(ip({"addr", "add", prefix(k_edge_address, 24), "dev", edge_end}));
            VK_TRY(ip({"link", "set", edge_end, "up"}));
            std::vector<Ipv4Address> addresses = games;
            for (const FakePop& pop : pops) addresses.push_back(pop_address(pop.id));
            // The addresses must be on lo before the sockets below can bind to them.
            for (const Ipv4Address address : addresses)
                VK_TRY(ip({"addr", "add", prefix(address, 32), "dev", "lo"}));
            for (const auto& [id, pop] : bed->pops_) {
                bed->servers_->open_pop(*pop);
                bed->lookups_.emplace(
                    id, std::make_unique<veskaloom::test::HttpStub>(
                            veskaloom::test::StubAddress{pop_address(id).to_string(), k_lookup_port}));
            }
            for (const Ipv4Address address : addresses) bed->servers_->open_echo(address);
            return {};
        }();
    });
    VK_TRY(std::move(configured));
    bed->servers_->start();
    return bed;
}

// The server thread is joined first, while the Pop objects its coroutines refer to still exist.
EdgeBed::~EdgeBed() {
    servers_.reset();
    lookups_.clear();
    if (edge_namespace_ >= 0) ::close(edge_namespace_);
}

// Applies to pings answered from now on; pongs already waiting keep their delay. An unknown PoP id
// throws, as in the other calls that use at.
void EdgeBed::set_pong_delay(u16 pop, u32 delay_ms) { pops_.at(pop)->delay_ms = delay_ms; }

void EdgeBed::set_silent(u16 pop, bool silent) { pops_.at(pop)->silent = silent; }

u64 EdgeBed::pings(u16 pop) const { return pops_.at(pop)->pings.load(); }

std::vector<ByteBuffer> EdgeBed::echo_connections(Ipv4Address address) const {
    return servers_->echo_connections(address);
}

// Adds a second veth pair beside the first, which stays up, and gives the new interface's index. A
// second call fails, because the names are then taken.
Result<u32> EdgeBed::move_to_second_uplink() {
    const std::string suffix = std::to_string(::getpid());
    const std::string pc_end = "vkq" + suffix;
    const std::string edge_end = "vkf" + suffix;
    VK_TRY(ip({"link", "add", pc_end, "type", "veth", "peer", "name", edge_end, "netns",
               "/proc/" + suffix + "/fd/" + std::to_string(edge_namespace_)}));
    VK_TRY(ip({"addr", "add", prefix(k_second_pc_address, 24), "dev", pc_end}));
    VK_TRY(ip({"link", "set", pc_end, "up"}));
    Result<void> configured;
    in_edge([&] {
        configured = [&]() -> Result<void> {
            VK_TRY(ip({"addr", "add", prefix(k_second_edge_address, 24), "dev", edge_end}));
            VK_TRY(ip({"link", "set", edge_end, "up"}));
            return {};
        }();
    });
    VK_TRY(std::move(configured));
    // Replaces the default route set by create, where adding another would fail. It comes last, so
    // traffic moves only when both ends of the new link are ready.
    VK_TRY(ip({"route", "replace", "default", "via", k_second_edge_address.to_string()}));
    return interface_index(pc_end);
}

}  // namespace veskaloom::boost::test
