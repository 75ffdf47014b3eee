#pragma once
// AgentRuntime: the agent's whole state, owned by its main task and touched by nothing else.
// It drives the link manager, the data path, the quality tracker, the event log and the player
// log; everything else reaches it through commands (runtime_command.hpp).
//
// This is the core of the runtime: it owns no socket, thread or clock. Its owner, agent_main,
// passes the time `now` (milliseconds since the agent started) to every call and lends it the
// sockets toward the PoPs and the starter of blocking jobs (runtime_io.hpp); tests lend it the
// same in virtual time. After every wake-up the owner calls after_wakeup(), then sleeps until
// deadline().

#include <array>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/config/config.hpp"
#include "agent/documents/players_doc.hpp"
#include "agent/documents/status_doc.hpp"
#include "agent/history/link_history.hpp"
#include "agent/identity/identity.hpp"
#include "agent/linkmgr/link_manager.hpp"
#include "agent/playeraddrs/address_file.hpp"
#include "agent/poplist/pop_list_file.hpp"
#include "agent/quality/quality_tracker.hpp"
#include "agent/runtime/agent_state.hpp"
#include "agent/runtime/data_path.hpp"
#include "agent/runtime/event_log.hpp"
#include "agent/runtime/player_log.hpp"
#include "agent/runtime/runtime_command.hpp"
#include "agent/runtime/runtime_io.hpp"
#include "agent/runtime/servers.hpp"
#include "agent/runtime/status_server.hpp"
#include "base/async/channel.hpp"
#include "base/clock.hpp"
#include "base/log_targets.hpp"
#include "base/random.hpp"
#include "platform/paths.hpp"
#include "proto/handshake/timestamp.hpp"

namespace veskaloom::runtime {

inline constexpr std::string_view k_agent_version = "0.1.0";
inline constexpr std::string_view k_log_target = log::k_runtime_target;

// The loop sleeps at most this long, and flushes about this often.
inline constexpr u64 k_idle_wakeup_ms = 1000;
inline constexpr u64 k_flush_interval_ms = 1000;
// While the stack wants an immediate poll only because a game-server connect is pending.
inline constexpr u64 k_connect_wait_poll_ms = 10;

// The periodic work of the tick and the flush: when it first runs and how often after.
inline constexpr u64 k_pop_list_refresh_first_ms = 60000;
inline constexpr u64 k_pop_list_refresh_ms = 21600000;
inline constexpr u64 k_locations_save_ms = 10000;
inline constexpr u64 k_server_check_first_ms = 2000;
inline constexpr u64 k_server_check_ms = 30000;
inline constexpr u64 k_player_log_update_ms = 5000;
inline constexpr u64 k_history_save_ms = 300000;
inline constexpr u64 k_target_resolution_first_ms = 5000;
inline constexpr u64 k_target_resolution_ms = 30000;
inline constexpr u64 k_target_resolution_retry_ms = 5000;
inline constexpr u64 k_agent_report_ms = 30000;

inline constexpr u32 k_link_receive_buffer = 0x80000;
inline constexpr std::size_t k_send_buffer_size = 2048;
// The data path's datagrams sealed before one send call.
inline constexpr std::size_t k_send_batch = 64;
inline constexpr std::size_t k_command_batch = 257;

// The last move of the active link from one PoP to another.
struct LastFailover {
    u64 gap_ms = 0;  // since the old PoP was last heard; 0 when it never was
    std::optional<u16> from_pop;
    std::optional<u16> to_pop;
    u64 at = 0;
};

// The last check of a tunnel's local game server.
struct ServerCheck {
    ServerCheckState state = ServerCheckState::unknown;
    u8 detail = 0;
};

// What the runtime starts from: the agent's start record and what the start-up loaded.
struct RuntimeSetup {
    linkmgr::LinkManager link_manager;
    config::Config config;
    platform::AgentPaths paths;
    identity::AgentKeypair keypair;
    std::vector<identity::Key32> last_links;  // as last-links.toml holds them
    std::vector<poplist::Ed25519PublicKey> pop_list_keys;
    std::vector<std::string> warnings;
    std::optional<poplist::LoadedPopList> pop_list;
    std::optional<std::string> account;
    bool claimed = false;
    PlayerLog player_log;
    playeraddrs::PlayerAddressSaver player_addresses_file;
};

// What the runtime is lent for its life.
struct RuntimeParts {
    DataPath& data_path;
    PopSockets& sockets;
    RuntimeJobs& jobs;
    RandomSource& random;
    // Agent time is its monotonic milliseconds since `started_ms`; its Unix time stamps visits
    // and documents.
    const Clock& clock;
    u64 started_ms = 0;
    EventLog events;
    u32 pid = 0;
    std::string os_text;  // "linux {release}"
};

// When the data path wants the loop back for its stack: its delay in whole milliseconds; 10 ms
// ahead instead of at once when it asks for an immediate poll only because a game-server
// connect is pending (polling sooner would only spin); none without a delay.
std::optional<u64> stack_deadline(u64 now, const PollSchedule& schedule);

class AgentRuntime {
public:
    AgentRuntime(RuntimeSetup setup, RuntimeParts parts);
    AgentRuntime(const AgentRuntime&) = delete;
    AgentRuntime& operator=(const AgentRuntime&) = delete;

    // ---- the main loop ----

    // The work after every wake-up: the tick, and the flush when it is due.
    void after_wakeup(u64 now);
    // One step: the link manager, its events, the agent state, the sockets, the data path and
    // its out-queue, the agent report, link history and the periodic background work.
    void tick(u64 now);
    // Housekeeping about once a second: data-path and quality sweeps, the player log.
    void flush(u64 now);
    // When the loop must wake next, at or after `now`.
    u64 deadline(u64 now) const;
    // The data path's last poll stopped with work left.
    bool poll_again(u64 now) const;

    // The agent's time: milliseconds since it started.
    u64 now() const { return clock_.monotonic_ms() - started_ms_; }

    // Handles one command at the time it is handled.
    void handle_command(RuntimeCommand command);
    // Handles `first`, then the commands already waiting in `waiting`, one by one without
    // waiting, at most k_command_batch in all; gives how many it handled. The batch limit
    // bounds the time before the next tick.
    std::size_t handle_command_batch(RuntimeCommand first, async::Receiver<RuntimeCommand>& waiting);
    // A data-path task event was handled; a failed game-server connect brings the next
    // resolution of host-name targets forward.
    void after_task_event(u64 now, bool failed_connect);

    // ---- shutdown, in this order ----

    // Saves the locations behind the current links when they changed (last-links.toml).
    void refresh_locations();
    // Brings the player log up to date from the data path's flows.
    void update_player_log(u64 now);
    // Starts the write of the player history when the log changed; whether it did.
    bool save_player_history();
    // Every link sends its Close, and every queued datagram goes out.
    void close_all_links();

    // ---- what others read ----

    documents::Status status(u64 now) const;
    documents::PlayersDoc players_doc(u64 now) const;
    // The state stored by the last tick; none before the first.
    std::optional<AgentState> state() const { return state_; }
    const EventLog& events() const { return events_; }
    const linkmgr::LinkManager& link_manager() const { return link_manager_; }
    const std::optional<poplist::LoadedPopList>& pop_list() const { return pop_list_; }
    const std::vector<std::string>& warnings() const { return warnings_; }
    const std::optional<LastFailover>& last_failover() const { return last_failover_; }
    const std::map<u64, ServerCheck>& server_checks() const { return server_checks_; }
    const quality::QualityTracker& quality() const { return quality_; }
    const ServerList& installed_servers() const { return installed_servers_; }
    std::optional<std::string> account() const { return account_; }
    bool claimed() const { return claimed_; }
    u64 ticks() const { return ticks_; }
    // The app page, when it runs, for the status socket's "open".
    void set_app_page(std::optional<AppPage> page) { app_page_ = std::move(page); }

private:
    // tick.cpp
    void tick_link_manager(u64 now);
    void handle_link_events(u64 now);
    void on_active_changed(u64 now, std::optional<u16> pop_id, u64 epoch);
    void on_link_down(u64 now, std::optional<u16> pop_id, bool location_lost);
    void on_refused(std::optional<u16> pop_id, const link::Refusal& refusal);
    void update_state(u64 now);
    void send_data_path_packets();
    void send_agent_report(u64 now);
    void step_link_history(u64 now);
    void check_servers(u64 now);
    void check_local_ipv4();
    void start_guard_probes();
    void resolve_host_targets(u64 now);
    link::LinkContext link_context();
    void push_event(UiEventText event);
    std::string location_name(std::optional<u16> pop_id) const;

    // link_sockets.cpp
    bool open_link_socket(u64 link_id);
    // The datagrams held back and the link manager's queue, in order.
    std::vector<linkmgr::LinkDatagram> take_link_datagrams();
    void ensure_link_sockets();
    // Sends on the link's socket, many per call. One that fails is lost and the rest still go;
    // a lost path gets the link a new socket.
    void send_on_link(u64 link_id, std::span<const ByteView> datagrams);
    void close_link_socket(u64 link_id);

    // servers.cpp
    void reconcile_servers(u64 now);

    // pop_list_refresh.cpp
    void refresh_pop_list(u64 now);
    void on_pop_list_fetched(PopListFetched fetched);

    // commands.cpp
    void on_link_datagram(u64 now, const LinkDatagram& datagram);
    void on_measure_datagram(u64 now, const MeasureDatagram& datagram);
    void on_local_server_check(u64 now, const LocalServerCheck& check);
    void on_guard_probe_result(u64 now, const GuardProbeResult& result);
    void on_targets_resolved(u64 now, const TargetsResolved& resolved);
    void on_set_local_target(u64 now, SetLocalTarget& command);
    void on_set_proxy_protocol(u64 now, SetProxyProtocol& command);
    ChooseResult choose_locations(u64 now, const PickedLocations& choice);
    void on_claimed(const state::ClaimRecord& claim);
    void answer_status_query(u64 now, StatusQuery& query) const;

    // snapshot.cpp
    RuntimeSnapshot snapshot(u64 now) const;
    json::Value counters() const;

    backend::l4::L4Backend& backend() { return data_path_.backend(); }
    const backend::l4::L4Backend& backend() const { return data_path_.backend(); }
    u64 unix_secs() const { return clock_.unix_ms() / 1000; }

    // From the start.
    linkmgr::LinkManager link_manager_;
    config::Config config_;
    platform::AgentPaths paths_;
    identity::AgentKeypair keypair_;
    std::vector<identity::Key32> saved_link_locations_;
    std::vector<poplist::Ed25519PublicKey> pop_list_keys_;
    std::vector<std::string> warnings_;
    std::optional<poplist::LoadedPopList> pop_list_;
    std::optional<std::string> account_;
    bool claimed_;
    PlayerLog player_log_;
    playeraddrs::PlayerAddressSaver player_addresses_file_;

    // Lent.
    DataPath& data_path_;
    PopSockets& sockets_;
    RuntimeJobs& jobs_;
    RandomSource& random_;
    const Clock& clock_;
    u64 started_ms_;
    EventLog events_;
    u32 pid_;
    std::string os_text_;

    handshake::TimestampRecord timestamps_;
    history::LinkHistory link_history_;
    quality::QualityTracker quality_;
    // k_send_batch buffers for sealed datagrams, and the datagrams of the run being sent.
    std::vector<u8> send_buffers_ = std::vector<u8>(k_send_batch * k_send_buffer_size);
    std::vector<ByteView> outgoing_;
    // Link datagrams taken from the manager ahead of their turn, sent before its next ones.
    std::vector<linkmgr::LinkDatagram> held_datagrams_;

    std::optional<LastFailover> last_failover_;
    std::optional<u16> last_active_pop_;
    std::map<u16, u64> pop_heard_ms_;
    std::map<u64, ServerCheck> server_checks_;
    std::map<std::optional<u16>, ServerList> server_lists_;  // by reporting PoP
    ServerList installed_servers_;
    std::optional<Ipv4Address> local_ipv4_;
    std::optional<AppPage> app_page_;
    std::optional<AgentState> state_;
    bool buffer_warning_given_ = false;
    u64 ticks_ = 0;

    // The schedule.
    u64 next_flush_ = k_flush_interval_ms;
    u64 next_pop_list_refresh_ = k_pop_list_refresh_first_ms;
    bool pop_list_fetching_ = false;
    u64 next_locations_save_ = k_locations_save_ms;
    u64 next_server_check_ = k_server_check_first_ms;
    u64 next_player_log_update_ = k_player_log_update_ms;
    u64 next_history_save_ = k_history_save_ms;
    u64 next_target_resolution_ = k_target_resolution_first_ms;
    bool resolving_targets_ = false;
};

}  // namespace veskaloom::runtime
