/*
 * Drives links, a UDP socket per link and the data path from one thread, whose loop waits, handles
 * what came and then calls tick(). Reader coroutines feed one shared channel; the link manager
 * takes each datagram first, and the player packets it yields go to the backend. tick() covers the
 * other direction: it sends the manager's own datagrams, polls the backend and seals its queued
 * packets onto a link. Test threads and the probe pool reach this state by posting functions to
 * the `calls` channel, which the loop runs between passes, so the state needs no lock; stopping
 * works the same way.
 */
#include "testkit/agent_harness.hpp"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <future>
#include <optional>
#include <thread>

#include "agent/backend/l4/link_packet.hpp"
#include "agent/backend/l4/socket_side.hpp"
#include "agent/guard/probe.hpp"
#include "agent/link/link.hpp"
#include "agent/linkmgr/link_manager.hpp"
#include "base/async/blocking_pool.hpp"
#include "base/async/channel.hpp"
#include "base/async/ip.hpp"
#include "base/async/loop.hpp"
#include "base/async/select.hpp"
#include "base/async/task.hpp"
#include "base/async/time.hpp"
#include "base/clock.hpp"
#include "base/overloaded.hpp"
#include "base/random.hpp"
#include "proto/handshake/timestamp.hpp"

namespace veskaloom::test {

namespace asio = boost::asio;
using asio::ip::udp;
using backend::l4::L4Backend;
using backend::l4::L4TaskEvent;

namespace {

constexpr u64 k_flush_interval_ms = 1000;
constexpr int k_link_socket_buffer = 0x80000;

// One channel serves the readers of all links, so a datagram carries the id of the socket it came
// in on, which manager.on_datagram() is given.
struct LinkDatagram {
    u64 socket_id = 0;
    ByteBuffer bytes;
};

// Optimised, g++ 12 sees this frame's Asio allocation and its operator delete as a mismatch
// that is none (both are Asio's recycling allocator), as in the agent's own main task.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
async::Task<void> read_link_socket(std::shared_ptr<udp::socket> socket, u64 socket_id,
                                   async::Sender<LinkDatagram> datagrams) {
    std::array<u8, 2048> buffer{};
    for (;;) {
        const auto [error, size] =
            co_await socket->async_receive(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
        // Checked before the error, since closing the socket also completes a pending receive with
        // one. Errors on an open socket are outlived, and the pause keeps a lasting one from
        // spinning the loop.
        if (!socket->is_open()) co_return;
        if (error) {
            co_await async::sleep_for(std::chrono::milliseconds(50));
            continue;
        }
        LinkDatagram datagram;
        datagram.socket_id = socket_id;
        // Copied out, because the next receive overwrites the buffer.
        datagram.bytes.assign(buffer.begin(), buffer.begin() + static_cast<long>(size));
        if (!co_await datagrams.send(std::move(datagram))) co_return;
    }
}
#pragma GCC diagnostic pop

}  // namespace

struct AgentHarness::Agent {
    explicit Agent(AgentSettings agent_settings)
        : settings(std::move(agent_settings)),
          started(clock.monotonic_ms()),
          random(settings.seed),
          context{agent_key, random, timestamps, "test agent"},
          manager(false, settings.pops, 0, clock) {
        // Made here and not in run(), so that a test can post calls as soon as the harness exists;
        // they wait in the channel until run() has built the backend.
        auto [call_sender, call_receiver] = async::make_unbounded_channel<std::function<void()>>();
        calls_sender.emplace(std::move(call_sender));
        calls.emplace(std::move(call_receiver));
    }

    // Milliseconds since construction, the scale of each `at` below and of next_flush.
    u64 now() const { return clock.monotonic_ms() - started; }

    async::Task<void> run() {
        const async::Executor executor = loop.executor();
        auto [event_sender, event_receiver] =
            async::make_channel<L4TaskEvent>(backend::l4::k_task_event_capacity);
        datapath::TunnelTable table(datapath::k_default_udp_idle_ms, settings.local_settings);
        async::Notify wake_up;
        backend = backend::l4::create_l4_backend(executor, std::move(table), settings.limits, settings.seed,
                                                 std::move(event_sender), wake_up);
        auto [datagram_sender, datagram_receiver] = async::make_channel<LinkDatagram>(4096);
        datagrams.emplace(std::move(datagram_sender));

        async::Notify wake;
        // All sources share one Notify, so a single wait covers them; the branches below then try
        // each source to find which one has something.
        calls->watch(wake);
        datagram_receiver.watch(wake);
        event_receiver.watch(wake);
        wake_up.watch(wake);
        async::DeadlineTimer deadline(executor, wake);
        async::FairSelect select(5, settings.seed);
        // The steady-clock moment at which now() was 0, to turn deadlines back into time points:
        // if now() is 40, start lies 40 ms back, and a deadline of 1000 fires 960 ms from here.
        const async::TimePoint start = std::chrono::steady_clock::now() - std::chrono::milliseconds(now());
        // One pass before the first wait lets the manager act without any input, and its events
        // and datagrams are dealt with before a deadline is reckoned.
        tick();
        while (!stopping) {
            deadline.arm_at(start + std::chrono::milliseconds(next_deadline()));
            std::optional<std::function<void()>> call;
            std::optional<LinkDatagram> datagram;
            std::optional<L4TaskEvent> event;
            (void)co_await select.wait(wake, [&](std::size_t branch) {
                switch (branch) {
                    case 0: return (call = calls->try_recv()).has_value();
                    case 1: return (datagram = datagram_receiver.try_recv()).has_value();
                    case 2: return (event = event_receiver.try_recv()).has_value();
                    case 3: return wake_up.try_take();
                    default: return deadline.try_take();
                }
            });
            // Runs ahead of tick(), so whatever the call leaves in the out queue is sent in this
            // same pass. A call that sets `stopping` still gets that last tick().
            if (call) (*call)();
            for (int more = 0; datagram && more < 256; ++more) {
                on_datagram(*datagram);
                datagram = datagram_receiver.try_recv();
            }
            if (event) on_event(std::move(*event));
            tick();
            // More polling is due at once; yielding first gives the socket readers and the data
            // path's tasks on this loop their turn.
            if (backend->poll_again()) co_await async::yield_once();
        }
        // Sockets and the data path's tasks belong to this loop: they go here.
        sockets.clear();
        backend.reset();
    }

    void on_datagram(const LinkDatagram& datagram) {
        const u64 at = now();
        // The manager sees every datagram, but only the `data` outcome holds a player packet for
        // the backend. A missing PoP id becomes 0, which link_for() reads as no preference.
        const linkmgr::ReceiveResult received =
            manager.on_datagram(at, context, datagram.socket_id, datagram.bytes);
        if (received.outcome.kind == link::LinkReceiveOutcome::Kind::data)
            (void)backend::l4::forward_player_packet(*backend, at, received.pop_id.value_or(0),
                                                     received.outcome.data);
    }

    void on_event(L4TaskEvent event) {
        std::visit(Overloaded{[&](backend::l4::ConnectResult& result) {
                                  backend->finish_game_server_connect(now(), std::move(result));
                              },
                              [&](backend::l4::UdpDatagram& datagram) {
                                  backend->forward_udp_reply(now(), std::move(datagram));
                              }},
                   event);
    }

    // One pass of timed and outgoing work. The out queue is sent after the poll, so that packets
    // the poll produces leave at once.
    void tick() {
        const u64 at = now();
        manager.tick(at, context);
        // Must come before the outbox is sent: LinkOpened creates the socket, and a datagram whose
        // socket id is not in `sockets` is dropped.
        handle_manager_events();
        boost::system::error_code ignored;
        for (const linkmgr::LinkDatagram& datagram : manager.take_outbox()) {
            const auto socket = sockets.find(datagram.socket_id);
            if (socket != sockets.end())
                socket->second.socket->send_to(asio::buffer(datagram.bytes), socket->second.pop, 0, ignored);
        }
        for (const guard::GuardTarget& target : backend->target_guard().take_probe_requests())
            start_probe(target);
        backend->poll(at);
        send_out_queue();
        if (at >= next_flush) {
            backend->sweep(at);
            // Counted from this sweep and not from the planned time, so a late one shifts the
            // rest: a sweep at 1037 puts the next at 2037.
            next_flush = at + k_flush_interval_ms;
        }
    }

    void handle_manager_events() {
        for (linkmgr::ManagerEvent& event : manager.take_events()) {
            if (const auto* opened = std::get_if<linkmgr::ManagerEvent::LinkOpened>(&event.value)) {
                auto socket = std::make_shared<udp::socket>(loop.executor(), udp::endpoint(udp::v4(), 0));
                // The loop sends with the synchronous send_to(); with this set, a full send buffer
                // gives an error, which the senders ignore, where it would otherwise stall the
                // whole loop.
                socket->non_blocking(true);
                socket->set_option(asio::socket_base::receive_buffer_size(k_link_socket_buffer));
                socket->set_option(asio::socket_base::send_buffer_size(k_link_socket_buffer));
                async::JoinHandle<void> reader =
                    async::spawn(loop.executor(), read_link_socket(socket, opened->socket_id, *datagrams));
                // Erasing or replacing the entry aborts its reader. The reader holds its own
                // reference to the socket, which therefore lives until the coroutine's frame is
                // gone.
                sockets.insert_or_assign(opened->socket_id,
                                         LinkSocket{socket, async::udp_endpoint(opened->endpoint),
                                                    async::AbortOnDrop(reader.abort_handle())});
            } else if (const auto* closed = std::get_if<linkmgr::ManagerEvent::LinkClosed>(&event.value)) {
                sockets.erase(closed->socket_id);
            } else if (auto* info = std::get_if<linkmgr::ManagerEvent::SessionInfo>(&event.value)) {
                backend->tunnel_table().set_session_records(std::move(info->info.endpoints),
                                                            std::move(info->info.addresses));
                // Never cleared, not even when a link closes, which is why wait_until_serving()
                // also looks at the active link.
                serving = true;
            } else if (const auto* mtu = std::get_if<linkmgr::ManagerEvent::InnerMtu>(&event.value)) {
                backend->set_inner_mtu(mtu->mtu);
            }
        }
    }

    // The local-target probe runs in the blocking pool; its outcome lets the packets that waited
    // for it go on, as if they had just arrived.
    void start_probe(const guard::GuardTarget& target) {
        // The pool's thread only probes, on its own copies of the target and the sender. The
        // outcome goes back through `calls`, so the guard and the backend are touched on the loop
        // alone.
        probes.post([this, target, calls = *calls_sender] {
            const guard::ProbeOutcome outcome = guard::probe_local_target(target);
            (void)calls.send([this, target, outcome] {
                const u64 at = now();
                guard::ProbeResultHandling handling =
                    backend->target_guard().record_probe_outcome(at, target, outcome);
                // Connections opened to the target before it was refused are closed too; the
                // waiting packets then pass through the backend with the PoP ids they arrived
                // with.
                if (handling.newly_refused) backend->close_tcp_to_target(target.local);
                for (const guard::WaitingPacket& waiting : handling.packets)
                    (void)backend::l4::forward_player_packet(*backend, at, waiting.pop_id, waiting.packet);
            });
        });
    }

    // Over the link to the flow's PoP, else the active link, else any link that is up.
    link::Link* link_for(u16 pop_id) {
        link::Link* chosen = nullptr;
        for (const link::Link& candidate : manager.links()) {
            if (candidate.state != link::LinkState::up) continue;
            // A match on the PoP wins at once. With a standby link to PoP 3 and the active link to
            // PoP 5 both up, id 3 gives the standby, while 9 or 0 gives the active one.
            if (pop_id != 0 && candidate.pop.id == pop_id) return manager.find_link(candidate.socket_id);
            // The first link that is up serves as a stopgap until the active one turns up; the
            // result is null only if no link is up.
            if (chosen == nullptr || candidate.role == link::LinkRole::active)
                chosen = manager.find_link(candidate.socket_id);
        }
        return chosen;
    }

    void send_out_queue() {
        boost::system::error_code ignored;
        for (const backend::l4::OutgoingPacket& packet : backend->out_queue()) {
            link::Link* link = link_for(packet.pop_id);
            // With no link up the packet is lost, since the queue is cleared below whether or not
            // its packets were sent.
            if (link == nullptr) continue;
            const auto size = link::link_seal_data(*link, packet.packet, seal_buffer);
            const auto socket = sockets.find(link->socket_id);
            if (size && socket != sockets.end())
                socket->second.socket->send_to(asio::buffer(seal_buffer.data(), *size), socket->second.pop, 0,
                                               ignored);
        }
        backend->clear_out_queue();
    }

    // The earliest of: a second ahead, each link's timer, the next flush, and the data path's
    // next poll as the runtime reckons it.
    u64 next_deadline() {
        const u64 at = now();
        u64 deadline = at + 1000;
        for (const link::Link& link : manager.links())
            deadline = std::min(deadline, link::link_next_wakeup(link, at));
        // A link timer may already be past, so it is raised to `at`; next_flush may be past as
        // well, hence the same bound on the return value.
        deadline = std::min(std::max(deadline, at), next_flush);
        const backend::l4::PollDelay delay = backend->next_poll_delay(at);
        if (delay.delay_us) {
            // Whole milliseconds, rounded down: 2500 us gives at + 2. Anything under 1000 us means
            // poll at once, except when only a connect is pending and no bytes moved: then 10 ms
            // pass, so that the loop does not spin while a game server is slow to accept. No delay
            // at all sets no bound.
            u64 term = at;
            if (*delay.delay_us >= 1000)
                term = at + *delay.delay_us / 1000;
            else if (!backend->poll_again() && !backend->moved_bytes() && delay.connect_pending)
                term = at + 10;
            deadline = std::min(deadline, term);
        }
        return std::max(deadline, at);
    }

    // Members go in reverse order, so the reader is aborted before this reference to the socket is
    // released.
    struct LinkSocket {
        std::shared_ptr<udp::socket> socket;
        udp::endpoint pop;
        async::AbortOnDrop reader;
    };

    // The order of declaration matters: `started` reads the clock, `random` the seed, `context`
    // takes the key, random source and timestamps above it, and `manager` the PoPs and the clock.
    AgentSettings settings;
    async::Loop loop;
    SystemClock clock;
    u64 started;
    SeededRandom random;
    handshake::PrivateKey agent_key{std::array<u8, 32>{7, 7, 7}};
    handshake::TimestampRecord timestamps;
    link::LinkContext context;
    linkmgr::LinkManager manager;
    std::optional<async::UnboundedSender<std::function<void()>>> calls_sender;
    std::optional<async::Receiver<std::function<void()>>> calls;
    std::optional<async::Sender<LinkDatagram>> datagrams;
    std::unique_ptr<L4Backend> backend;
    std::map<u64, LinkSocket> sockets;
    async::BlockingPool probes{2};
    std::array<u8, 2048> seal_buffer{};
    u64 next_flush = k_flush_interval_ms;
    bool serving = false;
    // A plain bool will do, as it is written by a posted call and read by run(), both on the
    // loop's thread.
    bool stopping = false;
};

// The agent is complete before the thread starts, and the raw pointer stays valid because the
// destructor joins the thread before agent_ is freed.
AgentHarness::AgentHarness(AgentSettings settings) : agent_(std::make_unique<Agent>(std::move(settings))) {
    thread_ = std::thread([agent = agent_.get()] {
        async::catch_and_log("test agent", [&] { (void)agent->loop.block_on(agent->run()); });
    });
}

// Posting the stop, rather than setting the flag from here, also wakes a loop that is waiting.
AgentHarness::~AgentHarness() {
    (void)agent_->calls_sender->send([agent = agent_.get()] { agent->stopping = true; });
    thread_.join();
}

// Blocking until the work is done is what lets the call capture by reference. It must not be used
// from the loop's own thread, which would then wait for itself.
void AgentHarness::with_backend(const std::function<void(L4Backend&)>& work) {
    std::promise<void> done;
    (void)agent_->calls_sender->send([&, agent = agent_.get()] {
        work(*agent->backend);
        done.set_value();
    });
    done.get_future().wait();
}

// The condition is tested before the time, so it is checked at least once even with a limit of
// zero.
bool AgentHarness::wait_until(const std::function<bool(const L4Backend&)>& condition,
                              std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        bool holds = false;
        with_backend([&](L4Backend& backend) { holds = condition(backend); });
        if (holds) return true;
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

bool AgentHarness::wait_until_serving(std::chrono::milliseconds limit) {
    Agent& agent = *agent_;
    // Reading the manager and `serving` directly is allowed here because wait_until() runs the
    // condition on the loop's thread.
    return wait_until(
        [&](const L4Backend&) {
            const link::Link* active = agent.manager.active_link();
            return agent.serving && active != nullptr && active->state == link::LinkState::up;
        },
        limit);
}

}  // namespace veskaloom::test
