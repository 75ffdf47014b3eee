/*
 * Runs the boost engine as one loop that waits on several sources and hands what arrives to the
 * engine. Setup opens the front listener and the probe socket, makes the channels and starts the
 * tasks around them. Each round takes what one source offers, polls the data path, runs a step
 * when one is due, then empties the engine's outbox into probes and lookups and arms the next
 * deadline. Their answers come back as datagrams and replies in a later round. On stop the front
 * listener and the socket reader are aborted before the engine is stopped.
 */
#include "agent/boost/run_engine.hpp"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <limits>

#include "agent/backend/l4/socket_side.hpp"
#include "agent/boost/bypass.hpp"
#include "agent/boost/lookup.hpp"
#include "agent/boost/trust.hpp"
#include "agent/config/config.hpp"
#include "base/async/ip.hpp"
#include "base/async/loop.hpp"
#include "base/async/select.hpp"
#include "base/async/task.hpp"
#include "base/async/time.hpp"
#include "platform/game_server_sockets.hpp"
#include "platform/os_error.hpp"
#include "platform/random.hpp"
#include "platform/tcp_listener.hpp"

namespace veskaloom::boost {

namespace {

namespace asio = ::boost::asio;
using asio::ip::udp;
using Clock = std::chrono::steady_clock;

constexpr auto k_as_tuple = asio::as_tuple(asio::use_awaitable);
// Lookups wait on the edge for up to three requests of 3 s each; many may run at once.
constexpr std::size_t k_blocking_threads = 16;
constexpr std::size_t k_data_path_event_capacity = 1024;
// PoP answers are small; a larger datagram is not one.
constexpr std::size_t k_pop_datagram_size = 256;
constexpr std::size_t k_pop_datagram_capacity = 64;
// After one captured packet, this many more are taken without a wait.
constexpr std::size_t k_adapter_batch = 256;
constexpr u64 k_mib = 1048576;

struct PopDatagramBytes {
    std::array<u8, k_pop_datagram_size> bytes;
    std::size_t length = 0;
};

// The probe socket's datagrams for the engine. A datagram larger than the buffer is dropped,
// never passed on cut; after a failed receive the reader lets the other tasks run once.
async::Task<void> read_pop_datagrams(std::shared_ptr<udp::socket> socket,
                                     async::Sender<PopDatagramBytes> out) {
    for (;;) {
        // Waits for readiness without reading; the inner loop then empties the socket until a
        // receive fails, with would_block as the usual end.
        const auto [error] = co_await socket->async_wait(udp::socket::wait_read, k_as_tuple);
        if (error == asio::error::operation_aborted) co_return;
        for (;;) {
            PopDatagramBytes datagram;
            const Result<std::size_t> length =
                platform::receive_datagram(socket->native_handle(), datagram.bytes);
            if (!length) {
                if (length.error().kind() != ErrorKind::would_block) co_await async::yield_once();
                break;
            }
            if (*length > datagram.bytes.size()) continue;
            datagram.length = *length;
            const async::SendResult<PopDatagramBytes> sent = co_await out.send(std::move(datagram));
            if (!sent) co_return;
        }
    }
}

// A probe leaves by the physical interface even when its PoP's address is routed into the
// adapter. A failed send is as good as a lost datagram.
void send_probe(udp::socket& socket, const PopProbe& probe) {
    // Repeated before each send, since one socket serves all PoPs and the binding is asked for by
    // address.
    bind_around_boost_adapter(socket.native_handle(), probe.to.address);
    ::boost::system::error_code ignored;
    socket.send_to(asio::buffer(probe.datagram), async::udp_endpoint(probe.to), 0, ignored);
}

// Opens the socket for probes on a port the system picks. Each call runs only while no error is
// set, so the first failure is the one reported. Without non-blocking mode the reader's last
// receive would hold up the loop's one thread.
Result<std::shared_ptr<udp::socket>> open_probe_socket(const async::Executor& executor) {
    auto socket = std::make_shared<udp::socket>(executor);
    ::boost::system::error_code error;
    socket->open(udp::v4(), error);
    if (!error) socket->bind(udp::endpoint(udp::v4(), 0), error);
    if (!error) socket->non_blocking(true, error);
    if (error) return platform::os_error(error.value()).context("cannot open a UDP socket");
    return socket;
}

using AdapterResult = Result<std::unique_ptr<AdapterSession>>;

// An early return during setup drops front_task, and with it the listener's task is aborted. The
// pool is held by reference and must outlive this coroutine.
async::Task<Result<void>> engine_main(BoostSettings settings, async::OneShotReceiver<BoostStop> stop,
                                      async::BlockingPool& pool) {
    const async::Executor executor = co_await asio::this_coro::executor;
    const Clock::time_point start = Clock::now();
    // Engine time: milliseconds since start on the steady clock, so a changed wall clock does not
    // disturb deadlines. Added to start it gives a time point again, as arming the deadline at the
    // end of each round needs.
    const auto clock = [start] {
        return static_cast<u64>(
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
    };

    std::shared_ptr<WayProber> prober = new_way_prober(settings.probe_port);
    const Ipv4Endpoint front_at{Ipv4Address(127, 0, 0, 1), 0};
    Result<platform::UniqueFd> listener = platform::listen_tcp(front_at);
    if (!listener) co_return std::move(listener.error()).context("cannot listen on this computer");
    const Result<Ipv4Endpoint> front = platform::local_endpoint(listener->get());
    if (!front) co_return front.error();
    auto front_peers = std::make_shared<FrontPeers>();
    std::optional<async::AbortOnDrop> front_task(
        async::spawn(executor, run_front_listener(std::move(*listener), prober, front_peers, pool))
            .abort_handle());

    Result<std::shared_ptr<udp::socket>> probe_socket = open_probe_socket(executor);
    if (!probe_socket) co_return probe_socket.release_error();
    const Result<u64> seed = platform::system_random().next_u64();
    if (!seed) co_return Error("no random numbers");

    auto data_path_events = async::make_channel<backend::l4::L4TaskEvent>(k_data_path_event_capacity);
    auto lookup_replies = async::make_channel<LookupReply>(k_lookup_channel_capacity);
    async::Notify data_path_wake;
    std::unique_ptr<backend::l4::L4Backend> data_path =
        backend::l4::create_l4_backend(executor, datapath::TunnelTable(k_captured_udp_idle_ms),
                                       boost_data_path_limits(settings, prober->interface_index), *seed,
                                       data_path_events.first, data_path_wake);
    data_path->set_inner_mtu(k_engine_inner_mtu);

    auto statuses = async::make_watch<state::BoostStatus>(state::BoostStatus{});
    async::JoinHandle<void> writer =
        async::spawn(executor, publish_boost_status(settings.paths, std::move(statuses.second), pool));
    // The settings are moved away here, so the data path limits and the writer's paths are taken
    // before; afterwards engine->settings() is the way to them.
    EngineParts parts{std::move(settings),       prober, std::move(data_path), *front, front_peers,
                      std::move(statuses.first), *seed};
    auto engine = std::make_unique<BoostEngine>(std::move(parts), platform::system_random());

    auto pop_datagrams = async::make_channel<PopDatagramBytes>(k_pop_datagram_capacity);
    std::optional<async::AbortOnDrop> reader(
        async::spawn(executor, read_pop_datagrams(*probe_socket, std::move(pop_datagrams.first)))
            .abort_handle());

    // The sources ring this one Notify, and a ring does not tell which source it was: the select
    // then asks its branches. A source that is not watched here could wait unnoticed until another
    // one rings.
    async::Notify wake;
    stop.watch(wake);
    data_path_events.second.watch(wake);
    lookup_replies.second.watch(wake);
    pop_datagrams.second.watch(wake);
    data_path_wake.watch(wake);
    async::DeadlineTimer deadline(executor, wake);
    // Seven branches, numbered as in the switch below: stop, adapter packets, data path events,
    // lookup replies, PoP datagrams, the data path's wake and the deadline. The count must follow
    // when a branch is added.
    async::FairSelect select(7, *seed);
    std::optional<async::Receiver<AdapterPacket>> adapter_packets;
    // The first step runs at once.
    deadline.arm_at(start);

    for (;;) {
        // Fresh in each round. A branch that fires with an item has already taken it out of its
        // channel and left it here, so the item must be handled in this round or it is lost.
        std::optional<AdapterPacket> packet;
        std::optional<backend::l4::L4TaskEvent> data_path_event;
        std::optional<LookupReply> reply;
        std::optional<PopDatagramBytes> datagram;
        const std::size_t fired = co_await select.wait(wake, [&](std::size_t branch) {
            switch (branch) {
                // A stop sender that went away counts as a request to stop.
                case 0: return stop.try_recv().has_value() || stop.is_closed();
                case 1:
                    if (!adapter_packets) return false;
                    packet = adapter_packets->try_recv();
                    // Fires without a packet when the channel is closed, which the handling below
                    // reads as the adapter's end.
                    return packet.has_value() || adapter_packets->is_closed();
                case 2: return (data_path_event = data_path_events.second.try_recv()).has_value();
                case 3: return (reply = lookup_replies.second.try_recv()).has_value();
                case 4: return (datagram = pop_datagrams.second.try_recv()).has_value();
                case 5: return data_path_wake.try_take();
                default: return deadline.try_take();
            }
        });
        if (fired == 0) break;

        switch (fired) {
            case 1:
                // The receiver is dropped here, because a closed channel would make this branch
                // fire round after round.
                if (!packet) {
                    adapter_packets.reset();
                    engine->adapter_gone(clock());
                    break;
                }
                engine->handle_adapter_packet(clock(), std::move(*packet));
                for (std::size_t more = 0; more < k_adapter_batch; ++more) {
                    std::optional<AdapterPacket> next = adapter_packets->try_recv();
                    if (!next) break;
                    engine->handle_adapter_packet(clock(), std::move(*next));
                }
                break;
            case 2: engine->handle_l4_event(clock(), std::move(*data_path_event)); break;
            case 3: engine->apply_endpoint_lookup(clock(), *reply); break;
            case 4:
                engine->handle_pop_datagram(clock(), ByteView(datagram->bytes).first(datagram->length));
                break;
            // The data path's wake and the deadline carry no item; the work they call for follows
            // below in any round.
            default: break;
        }

        engine->poll_data_path(clock());
        // The loop has one thread, so the tasks beside this one run only when it yields or waits.
        if (engine->poll_again()) co_await async::yield_once();
        if (engine->step_due(clock())) {
            // True asks for an adapter. Making it runs on the pool while this coroutine waits, so
            // the engine handles nothing in between, though other tasks go on; end_step follows
            // once the outcome is known.
            if (engine->begin_step(clock())) {
                auto channel = async::make_channel<AdapterPacket>(k_adapter_channel_capacity);
                async::OneShotReceiver<AdapterResult> job =
                    boost_adapter_job(pool, engine->settings().adapter, std::move(channel.first));
                std::optional<AdapterResult> made = co_await job.recv();
                AdapterResult outcome =
                    made ? std::move(*made) : AdapterResult(Error("the adapter job failed"));
                engine->adapter_made(clock(), std::move(outcome));
                if (engine->adapter_open()) {
                    adapter_packets.emplace(std::move(channel.second));
                    adapter_packets->watch(wake);
                }
            }
            engine->end_step(clock());
        }
        engine->run_pop_measurement(clock());
        engine->sweep(clock());
        // Packets of an adapter the engine closed are of no use; its channel's end is no loss.
        if (adapter_packets && !engine->adapter_open()) adapter_packets.reset();

        // Taken after the handlers ran, so that what they queued in this round leaves in this
        // round. Lookup answers return through lookup_replies and branch 3.
        EngineOutbox outbox = engine->take_outbox();
        for (const PopProbe& probe : outbox.probes) send_probe(**probe_socket, probe);
        for (const LookupKey& key : outbox.lookups)
            async::spawn(executor, run_endpoint_lookup_task(prober, pool, lookup_replies.first, key));
        deadline.arm_at(start + std::chrono::milliseconds(engine->next_deadline(clock())));
    }

    front_task.reset();
    reader.reset();
    engine->stop();
    adapter_packets.reset();
    // The status sender goes with the engine: the writer writes "off" and ends.
    engine.reset();
    (void)co_await writer.join();
    co_return Result<void>();
}

}  // namespace

Result<void> run_boost_engine(BoostSettings settings, async::OneShotReceiver<BoostStop> stop) {
    // The pool outlives the loop, whose tasks wait on its jobs.
    async::BlockingPool pool(k_blocking_threads);
    async::Loop loop;
    Outcome<Result<void>, async::JoinError> end =
        loop.block_on(engine_main(std::move(settings), std::move(stop), pool));
    // The outer outcome tells whether the task itself came to its end; the inner one carries the
    // errors engine_main returned.
    if (!end) return Error("the boost engine failed");
    return end.release_value();
}

Result<BoostSettings> load_boost_settings(const platform::AgentPaths& paths) {
    // Checked before the file is read, so that no keys are taken from a file that others can
    // write.
    VK_TRY(check_trusted_config(paths.config_file));
    const config::Config config = VK_TRY(config::load_config(paths.config_file));
    BoostSettings settings;
    settings.paths = paths;
    settings.trusted_keys = VK_TRY(poplist::parse_trusted_pop_list_keys(config.poplist.trusted_keys));
    settings.pop_list_file = config.poplist.file;
    // Saturates instead of wrapping: 64 MiB becomes 67108864 bytes, while a value above
    // 17592186044415 (the u64 maximum divided by k_mib) becomes the u64 maximum.
    settings.tcp_buffer_budget = config.l4.tcp_buffer_mib > std::numeric_limits<u64>::max() / k_mib
                                     ? std::numeric_limits<u64>::max()
                                     : config.l4.tcp_buffer_mib * k_mib;
    return settings;
}

}  // namespace veskaloom::boost
