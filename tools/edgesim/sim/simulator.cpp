/*
 * Drives all PoPs from one io_context. A readable socket feeds its datagrams to the PoP with
 * offer(), and then service() runs the common pass: a player report if due, then for every live
 * PoP advance, send and deliver player packets, and last the timer for the next pass. Commands and
 * player packets from the bridge change state and then call service() themselves, so their effects
 * need not wait for the timer. A killed PoP keeps its entry in pops_ with an empty `pop`, which is
 * why the loops test for it.
 */
#include "edgesim/sim/simulator.hpp"

#include <fmt/format.h>

#include <boost/asio/ip/udp.hpp>

#include "base/async/ip.hpp"
#include "base/log.hpp"
#include "platform/udp_socket.hpp"

namespace veskaloom::edgesim {

namespace asio = boost::asio;

namespace {

// Datagrams are taken many a call, runs of them coalesced by the kernel (UDP GRO); an oversized
// one is dropped whole, as a PoP's network would.
constexpr std::size_t k_receive_slots = 16;
constexpr std::size_t k_largest_datagram = 2048;
// The most receive calls one wake-up makes before the PoPs are served.
constexpr std::size_t k_receive_rounds = 8;
constexpr u64 k_session_info_id = 1;

nlohmann::json path_json(const Impairment& path) {
    const auto& c = path.counters();
    return {
        {"settings", describe(path.settings())}, {"offered", c.offered},       {"lost", c.lost},
        {"blacked_out", c.blacked_out},          {"duplicated", c.duplicated}, {"reordered", c.reordered}};
}

Error no_such_pop(u16 id) { return Error(fmt::format("no PoP {}", id), ErrorKind::not_found); }

}  // namespace

struct Simulator::LivePop {
    LivePop(asio::io_context& io, PopSpec pop_spec, u64 seed)
        : spec(std::move(pop_spec)), keys(pop_keys(seed, spec.id)), socket(io) {}

    // Declared before `keys`, whose initialiser reads spec.id after the constructor's argument has
    // been moved away.
    PopSpec spec;
    PopKeys keys;
    std::optional<SimulatedPop> pop;  // empty once killed
    udp::socket socket;
    std::optional<platform::ReceiveBatch> batch;
    std::vector<platform::AddressedDatagram> sends;  // of one service, kept from call to call
};

Simulator::Simulator(asio::io_context& io, SimConfig config, CoreFactory make_core)
    : io_(io),
      config_(std::move(config)),
      make_core_(std::move(make_core)),
      session_info_(session_info_for(config_.tunnels, k_session_info_id)),
      timer_(io),
      players_(config_.reports) {}

Simulator::~Simulator() = default;

// Milliseconds since construction, cut off rather than rounded: 1999 us gives 1. PoPs, timer and
// reports run on this clock, while the player ledger gets now_us().
u64 Simulator::now() const { return now_us() / 1000; }

u64 Simulator::now_us() const {
    const auto since = std::chrono::steady_clock::now() - started_;
    return static_cast<u64>(std::chrono::duration_cast<std::chrono::microseconds>(since).count());
}

Result<void> Simulator::start() {
    // Checked before any socket opens, so a repeated address is reported as such and not as a
    // failed bind.
    VK_TRY(validate_pops(config_.pops));
    for (const auto& spec : config_.pops) VK_TRY(open(spec));
    service();
    return {};
}

void Simulator::stop() {
    const u64 at = now();
    for (auto& [id, live] : pops_) {
        if (!live->pop) continue;
        // close_all() leaves the goodbyes in the core; the advance() that follows moves them to
        // the outbound line, where the second loop finds them.
        live->pop->core().close_all(at, proto::CloseReason::shutdown);
        live->pop->advance(at);
    }
    // Goodbyes leave at once: a stopping simulator does not wait out its impairments.
    for (auto& [id, live] : pops_) {
        if (!live->pop) continue;
        // With the largest possible time, whatever is still in the outbound line counts as due,
        // even a datagram scheduled seconds ahead.
        for (auto& datagram : live->pop->take_sends(UINT64_MAX)) {
            boost::system::error_code ignored;
            live->socket.send_to(asio::buffer(datagram.bytes), datagram.peer, 0, ignored);
        }
        live->pop.reset();
        boost::system::error_code ignored;
        live->socket.close(ignored);
    }
    timer_.cancel();
    // Zero marks no timer as armed; otherwise arm_timer() could take the cancelled wake-up for a
    // pending one and not arm again.
    timer_at_ = 0;
}

Result<void> Simulator::open(const PopSpec& spec) {
    auto live = std::make_shared<LivePop>(io_, spec, config_.seed);
    boost::system::error_code error;
    live->socket.open(udp::v4(), error);
    if (!error) live->socket.bind(async::udp_endpoint({spec.address, config_.port}), error);
    if (error) {
        return Error(
            fmt::format("cannot listen on {}: {}", Ipv4Endpoint{spec.address, config_.port}, error.message()),
            ErrorKind::other);
    }
    // Read back because the configured port may be 0, which lets the system choose. The chosen
    // port then serves for the next open(), for PoPs added later and for what port() and
    // counters() tell.
    config_.port = live->socket.local_endpoint().port();
    live->batch.emplace(k_receive_slots, k_largest_datagram,
                        platform::enable_receive_offload(live->socket.native_handle()).has_value());
    // CoreInputs holds references, so it is given the spec and keys inside LivePop and the
    // simulator's own session info, not the caller's `spec`, which may be gone after this call.
    live->pop.emplace(spec, make_core_(CoreInputs{live->spec, live->keys, session_info_, config_.seed}),
                      config_.seed);
    live->pop->set_mode(now(), spec.mode);
    VK_INFO(k_log_target, "PoP listening", {"pop", spec.id}, {"addr", spec.address.to_string()},
            {"port", config_.port});
    // Must come before receive(), which looks the PoP up in pops_ by its id and would throw if it
    // were not there.
    pops_[spec.id] = live;
    receive(*live);
    return {};
}

// Gives a borrowed pointer, null for an unknown id. A killed PoP is still found, so callers that
// need its core must test `pop` as well.
Simulator::LivePop* Simulator::find(u16 id) {
    const auto it = pops_.find(id);
    return it == pops_.end() ? nullptr : it->second.get();
}

void Simulator::receive(LivePop& live) {
    // The handler holds the PoP, so that a PoP removed meanwhile is freed only after it.
    auto self = pops_.at(live.spec.id);
    // The wait completes once and carries no data: the handler reads the socket itself in batches
    // and arms the next wait when done.
    live.socket.async_wait(udp::socket::wait_read, [this, self](const boost::system::error_code& error) {
        // Closing the socket aborts a pending wait. The second test is for a wait that had already
        // completed when kill or stop emptied the PoP.
        if (error == asio::error::operation_aborted || !self->pop) return;
        const u64 at = now();
        // At most 8 rounds of 16 slots, so a flooded PoP cannot keep the others from being served.
        // What is left in the socket is found by the wait armed below.
        for (std::size_t round = 0; round < k_receive_rounds; ++round) {
            if (!platform::receive_datagrams(self->socket.native_handle(), *self->batch)) break;
            for (const platform::BatchDatagram& datagram : self->batch->datagrams())
                self->pop->offer(
                    at,
                    udp::endpoint(asio::ip::address_v4(datagram.from.address.to_u32()), datagram.from.port),
                    ByteBuffer(datagram.bytes.begin(), datagram.bytes.end()));
        }
        receive(*self);
        service();
    });
}

void Simulator::service() {
    const u64 at = now();
    // Runs before the loop because it only queues the report in a PoP's outbound line; on a path
    // without delay it then leaves in this same pass.
    report_players(at);
    for (auto& [id, live] : pops_) {
        if (!live->pop) continue;
        live->pop->advance(at);
        send_all(*live, live->pop->take_sends(at));
        for (const auto& packet : live->pop->take_player_packets()) {
            // The ledger sees the packet even when no sink is set, so reports work without a
            // player bridge.
            players_.to_player(now_us(), packet);
            if (player_sink_) player_sink_(packet);
        }
    }
    arm_timer(at);
}

void Simulator::send_all(LivePop& live, const std::vector<PeerDatagram>& datagrams) {
    // Many a call, runs of equal datagrams to one agent as one message the kernel cuts apart.
    live.sends.clear();
    for (const PeerDatagram& datagram : datagrams)
        live.sends.push_back(
            {datagram.bytes, {Ipv4Address(datagram.peer.address().to_v4().to_uint()), datagram.peer.port()}});
    std::span<const platform::AddressedDatagram> rest(live.sends);
    while (!rest.empty()) {
        const platform::BatchSent sent = platform::send_datagrams_to(live.socket.native_handle(), rest, true);
        // Moves past what was sent before looking at the failure. With five datagrams, two sent
        // and then an error, three remain; the failed one is dropped further down and the loop
        // goes on with two.
        rest = rest.subspan(std::min(sent.count, rest.size()));
        if (!sent.failure) continue;
        if (sent.failure->kind() == ErrorKind::would_block) {
            // A full send buffer holds the PoP back until it has room, as a blocking send did.
            boost::system::error_code ignored;
            live.socket.wait(udp::socket::wait_write, ignored);
            continue;
        }
        VK_DEBUG(k_log_target, "send failed", {"pop", live.spec.id}, {"error", sent.failure->to_string()});
        // Dropping the datagram that failed guarantees progress; without it a lasting error on one
        // address would repeat forever.
        rest = rest.subspan(std::min<std::size_t>(1, rest.size()));  // that one is lost
    }
}

// Picks the earliest of a one second limit, the next report and the PoPs' own wake-ups. At 5000
// with a report due at 5400 and a PoP asking for 5250, the timer is set for 250 ms. A report that
// is overdue because no PoP serves the active link is tried again 1 ms later, not at once.
void Simulator::arm_timer(u64 at) {
    u64 wakeup = at + 1000;
    if (players_.settings().interval_ms != 0) wakeup = std::min(wakeup, std::max(next_report_at_, at + 1));
    for (const auto& [id, live] : pops_) {
        if (live->pop) wakeup = std::min(wakeup, live->pop->next_wakeup(at));
    }
    // A PoP may name a time already past; without this the unsigned `wakeup - at` below would wrap
    // to a huge delay.
    wakeup = std::max(wakeup, at);
    // A busy PoP serves on every datagram; the timer it already has is kept when it still fits.
    if (wakeup == timer_at_) return;
    timer_at_ = wakeup;
    timer_.expires_after(std::chrono::milliseconds(wakeup - at));
    timer_.async_wait([this](const boost::system::error_code& error) {
        // Setting a new expiry cancels the earlier wait, whose handler ends up here. It must not
        // touch timer_at_, which by then belongs to the newer timer.
        if (error) return;
        // Cleared before service(), so that arm_timer() does not mistake the timer that just fired
        // for one still pending.
        timer_at_ = 0;
        service();
    });
}

void Simulator::report_players(u64 at) {
    const u64 interval = players_.settings().interval_ms;
    if (interval == 0 || at < next_report_at_) return;
    for (auto& [id, live] : pops_) {
        if (!live->pop || !live->pop->core().serves_active_link()) continue;
        // Moved on only when a PoP can carry the report, so a due report waits for an active link.
        // The interval counts from the sending: one due at 4000 but sent at 4003, with an interval
        // of 2000, puts the next at 6003.
        next_report_at_ = at + interval;
        const PlayerReport report = players_.report(now_us(), id);
        for (const auto& part : report.parts()) live->pop->send_control(at, part);
        return;
    }
}

bool Simulator::send_player_packet(ByteView packet) {
    // Noted before a PoP is looked for, so the ledger also counts packets that then find no active
    // link and are not delivered.
    players_.from_player(now_us(), packet);
    for (auto& [id, live] : pops_) {
        if (live->pop && live->pop->core().serves_active_link()) {
            const bool sent = live->pop->send_player_packet(now(), packet);
            service();
            return sent;
        }
    }
    return false;
}

std::string Simulator::execute(std::string_view line) {
    auto command = parse_control_command(line);
    if (command.is_error()) return "error: " + command.error().to_string();
    auto reply = apply(*command);
    // Runs before the reply is examined, so whatever the command queued is sent and the timer fits
    // the PoPs as they now are.
    service();
    if (reply.is_error()) return "error: " + reply.error().to_string();
    // A null result means there is nothing to tell and gives a bare "ok". The dump has no
    // indentation, which keeps the reply on one line, and replaces invalid UTF-8 where the default
    // would throw.
    return reply->is_null() ? "ok"
                            : "ok " + reply->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Sorts the commands by what they need: counters and add stand alone, remove needs a known id, and
// the rest need a PoP that has not been killed.
Result<nlohmann::json> Simulator::apply(const ControlCommand& command) {
    const u64 at = now();
    return std::visit(
        [&](const auto& c) -> Result<nlohmann::json> {
            using C = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<C, CountersCommand>) {
                return counters();
            } else if constexpr (std::is_same_v<C, AddCommand>) {
                if (find(c.pop.id))
                    return Error(fmt::format("PoP {} exists", c.pop.id), ErrorKind::already_exists);
                // The newcomer is validated together with the PoPs already here. Killed ones count
                // too, so their ids and addresses stay taken until they are removed.
                std::vector<PopSpec> all;
                for (const auto& [id, live] : pops_) all.push_back(live->spec);
                all.push_back(c.pop);
                VK_TRY(validate_pops(all));
                VK_TRY(open(c.pop));
                // The serial rises when list() changes, which add, remove and mode bring about.
                // Kill, silence and impair leave it alone: a killed PoP stays listed as before.
                ++config_.serial;
                return nlohmann::json();
            } else {
                LivePop* live = find(c.id);
                if (!live) return no_such_pop(c.id);
                if constexpr (std::is_same_v<C, RemoveCommand>) {
                    boost::system::error_code ignored;
                    live->socket.close(ignored);
                    pops_.erase(c.id);
                    ++config_.serial;
                    return nlohmann::json();
                } else {
                    if (!live->pop)
                        return Error(fmt::format("PoP {} was killed", c.id), ErrorKind::not_found);
                    if constexpr (std::is_same_v<C, KillCommand>) {
                        // Dead without a word: the agent finds out by silence.
                        live->pop.reset();
                        boost::system::error_code ignored;
                        live->socket.close(ignored);
                    } else if constexpr (std::is_same_v<C, SilenceCommand>) {
                        for (const auto direction : {Direction::to_agent, Direction::from_agent}) {
                            // Starts from the current settings and changes the blackout alone, so
                            // the path's delay and loss are still there when the silence ends.
                            auto settings = live->pop->path(direction).settings();
                            settings.blackout = c.on;
                            live->pop->path(direction).configure(settings);
                        }
                    } else if constexpr (std::is_same_v<C, ModeCommand>) {
                        // SimulatedPop has its own copy of the spec. This one is what list() and
                        // counters() show, so both must be set.
                        live->spec.mode = c.mode;
                        live->pop->set_mode(at, c.mode);
                        ++config_.serial;
                    } else if constexpr (std::is_same_v<C, ImpairCommand>) {
                        for (const auto direction : {Direction::to_agent, Direction::from_agent}) {
                            // Passes over a direction the command did not select.
                            if (direction == Direction::to_agent ? !c.to_agent : !c.from_agent) continue;
                            auto settings = live->pop->path(direction).settings();
                            // Works on a copy: a word that cannot be applied returns from here
                            // before configure(), and this path keeps its former settings.
                            VK_TRY(apply_impairment_words(settings, c.words));
                            live->pop->path(direction).configure(settings);
                        }
                    }
                    return nlohmann::json();
                }
            }
        },
        command);
}

nlohmann::json Simulator::counters() const {
    nlohmann::json pops = nlohmann::json::array();
    for (const auto& [id, live] : pops_) {
        nlohmann::json pop = {{"id", id},
                              {"address", live->spec.address.to_string()},
                              {"name", live->spec.name},
                              {"site", live->spec.site},
                              {"region", live->spec.region},
                              {"mode", mode_name(live->spec.mode)},
                              {"key", to_base64(live->keys.public_key)},
                              {"alive", live->pop.has_value()}};
        // A killed PoP is still reported, with "alive" false and without the path and core
        // counters, which went with its core.
        if (live->pop) {
            pop["to_agent"] = path_json(live->pop->path(Direction::to_agent));
            pop["from_agent"] = path_json(live->pop->path(Direction::from_agent));
            nlohmann::json core = nlohmann::json::object();
            for (const auto& [name, value] : live->pop->core().counters()) core[name] = value;
            pop["core"] = std::move(core);
        }
        pops.push_back(std::move(pop));
    }
    return {{"serial", config_.serial}, {"port", config_.port}, {"pops", std::move(pops)}};
}

ListSnapshot Simulator::list() const {
    ListSnapshot snapshot{.serial = config_.serial};
    for (const auto& [id, live] : pops_) snapshot.pops.push_back({live->spec, live->keys.public_key});
    return snapshot;
}

}  // namespace veskaloom::edgesim
