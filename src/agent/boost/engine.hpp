#pragma once
// BoostEngine: the state of boost routing and everything it does on the engine's task. It owns
// a data path of its own (a second L4Backend) that terminates captured TCP in the user-space
// stack and gives captured UDP flows sockets of their own; the adapter with its routes; the
// lookups of captured flows; the PoP list with its measurement and the way in use; and the
// status it offers to the status file's writer.
//
// The loop around it (run_engine.hpp) feeds it the captured packets, the data path's events,
// the lookups' answers and the datagrams of its probe socket, runs its step every 2 s (with the
// adapter made on the blocking pool in between), and after every event polls the data path,
// runs the measurement and sweeps; then it sends the probes and starts the lookups that the
// engine put in its outbox, and sleeps until next_deadline(). Times are engine milliseconds.

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "agent/backend/l4/backend.hpp"
#include "agent/backend/l4/task_events.hpp"
#include "agent/boost/adapter.hpp"
#include "agent/boost/captured.hpp"
#include "agent/boost/front.hpp"
#include "agent/boost/pop_tracking.hpp"
#include "agent/boost/routing.hpp"
#include "agent/boost/status.hpp"
#include "agent/boost/way_prober.hpp"
#include "agent/poplist/pop_list.hpp"
#include "base/random.hpp"
#include "platform/paths.hpp"

namespace veskaloom::boost {

inline constexpr u64 k_step_interval_ms = 2000;
inline constexpr u64 k_sweep_interval_ms = 1000;
// A PC's ping waits at most this long for its PoP's answer.
inline constexpr u64 k_echo_lifetime_ms = 4000;
inline constexpr std::size_t k_max_pending_echoes = 64;
// Captured UDP flows end after this long without a packet.
inline constexpr u64 k_captured_udp_idle_ms = 120000;
// The engine's data path carries what the adapter does.
inline constexpr u16 k_engine_inner_mtu = 1500;

// What the boost service gives its engine.
struct BoostSettings {
    platform::AgentPaths paths;
    std::vector<poplist::Ed25519PublicKey> trusted_keys;
    AdapterSettings adapter;
    std::optional<std::filesystem::path> pop_list_file;
    u64 tcp_buffer_budget = 72 * 1048576;
    // Where the PoPs' lookup services answer plain HTTP; none: HTTPS to their host names.
    std::optional<u16> probe_port;
};

// The data path's limits for captured traffic.
backend::l4::L4Limits boost_data_path_limits(const BoostSettings& settings,
                                             std::shared_ptr<const std::atomic<u32>> interface_index);

// What the loop does for the engine after each pass.
struct EngineOutbox {
    std::vector<PopProbe> probes;    // sent from the probe socket bound around the adapter
    std::vector<LookupKey> lookups;  // a lookup task each
};

// What the loop made at start and hands the engine.
struct EngineParts {
    BoostSettings settings;
    std::shared_ptr<WayProber> prober;
    std::unique_ptr<backend::l4::L4Backend> data_path;
    Ipv4Endpoint front;
    std::shared_ptr<FrontPeers> front_peers;
    StatusSender status;
    u64 seed = 0;  // the data path's, for the engine's own flow map
};

// A captured flow whose packets take a way that a lookup found.
struct TrackedFlow {
    u64 started = 0;
    FoundWay way;
};

using TrackedFlows = std::unordered_map<datapath::FlowKey, TrackedFlow, datapath::FlowKeyHash>;

class BoostEngine {
public:
    BoostEngine(EngineParts parts, RandomSource& random);
    BoostEngine(const BoostEngine&) = delete;
    BoostEngine& operator=(const BoostEngine&) = delete;

    // ---- Events ---------------------------------------------------------------------------

    // A packet the system routed into the adapter: an echo request is answered once the PoP of
    // its address has answered a probe; a packet that opens a flow to a routed game endpoint
    // waits for the endpoint's lookup; everything else goes to the data path.
    void handle_adapter_packet(u64 now, AdapterPacket packet);
    // A lookup's answer: stored, and the packets that waited go on with it.
    void apply_endpoint_lookup(u64 now, const LookupReply& reply);
    // A datagram on the probe socket: an answer to the measurement, to the way's probe, or to
    // the probe of a pending echo, whose reply then goes into the adapter.
    void handle_pop_datagram(u64 now, ByteView datagram);
    void handle_l4_event(u64 now, backend::l4::L4TaskEvent event);
    // The adapter went away by itself.
    void adapter_gone(u64 now);

    // ---- Every pass -----------------------------------------------------------------------

    // Polls the data path and writes what it queued into the adapter (dropped without one).
    void poll_data_path(u64 now);
    bool poll_again() const { return data_path_->poll_again(); }
    void run_pop_measurement(u64 now);
    // The data path's sweep and the end of echoes that got no answer, once a second.
    void sweep(u64 now);
    // When the loop must run again: the step, the sweep, the data path's and the measurement's
    // next times; never before now.
    u64 next_deadline(u64 now) const;

    // ---- The step, every 2 s ------------------------------------------------------------------

    bool step_due(u64 now) const { return now >= next_step_; }
    // Reads the user's choice, reloads a changed PoP list and looks at the network. True when
    // the adapter is to be made now (then adapter_made() with the outcome).
    bool begin_step(u64 now);
    void adapter_made(u64 now, Result<std::unique_ptr<AdapterSession>> made);
    // Routes, the adapter's end, the way in use and the status.
    void end_step(u64 now);

    // ---- Shutdown -----------------------------------------------------------------------------

    // Closes the adapter (its routes go with it) and stores the status "off".
    void stop();

    EngineOutbox take_outbox() { return std::exchange(outbox_, {}); }

    const BoostSettings& settings() const { return settings_; }
    bool adapter_open() const { return routing_.session != nullptr; }
    const BoostRouting& routing() const { return routing_; }
    const LookupTable& lookups() const { return lookups_; }
    const backend::l4::L4Backend& data_path() const { return *data_path_; }
    const TrackedFlows& tracked_flows() const { return tracked_; }
    bool on() const { return on_; }

private:
    // The engine's one entry into its data path for captured packets: toward the way's entry
    // address, the front (TCP to a shared port, with a PROXY header) or the packet's own
    // destination. `answer` is none for a packet that needs no lookup.
    backend::l4::Admission forward_to_l4(u64 now, ByteView packet, const datapath::FlowKey& key,
                                         const LookupAnswer* answer);
    void answer_echo(u64 now, ByteView request);
    void close_adapter();
    AddressSet addresses_in_use() const;

    BoostSettings settings_;
    std::shared_ptr<WayProber> prober_;
    std::unique_ptr<backend::l4::L4Backend> data_path_;
    Ipv4Endpoint front_;
    std::shared_ptr<FrontPeers> front_peers_;
    StatusSender status_;
    RandomSource& random_;

    PopTracker tracker_;
    BoostRouting routing_;
    LookupTable lookups_;
    TrackedFlows tracked_;
    struct PendingEcho {
        ByteBuffer reply;
        u64 sent = 0;
    };
    std::unordered_map<u64, PendingEcho> pending_echoes_;
    EngineOutbox outbox_;
    // The addresses to route, as the last step found them.
    AddressSet wanted_;
    u64 bytes_down_ = 0;  // written into the adapter
    u64 bytes_up_ = 0;    // captured and handed to the data path
    u64 next_step_ = 0;
    u64 next_sweep_ = k_sweep_interval_ms;
    bool on_ = false;
};

}  // namespace veskaloom::boost
