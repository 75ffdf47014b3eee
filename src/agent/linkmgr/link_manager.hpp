#pragma once
// The link manager: the agent's PoP table and its links. It opens links to PoPs, routes each
// received datagram to its link, runs the links' timers, turns their events into events for the
// runtime, measures and ranks the PoPs, and keeps one active link and one standby link, moving
// the active one on failure or to a clearly and lastingly better PoP.
//
// It owns no socket, no thread and no monotonic clock. The runtime passes `now`, sends what the
// manager queued (`take_outbox` on link sockets, `take_measure_outbox` from the measurement
// socket), feeds received datagrams back, and handles `take_events` in order after every call.

#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "agent/link/link.hpp"
#include "agent/linkmgr/pop_target.hpp"
#include "agent/linkmgr/ranking.hpp"
#include "agent/measure/measurement.hpp"
#include "base/clock.hpp"

namespace veskaloom::linkmgr {

inline constexpr std::size_t k_link_target = 2;  // one active, one standby
inline constexpr u64 k_hold_back_ms = 60000;
inline constexpr u64 k_first_retry_ms = 30000;
inline constexpr u64 k_max_retry_ms = 300000;
inline constexpr u64 k_round_interval_ms = 300000;
// A round ends this long after its last probe, so late pongs still count.
inline constexpr u64 k_round_grace_ms = 1000;
// After an outage this long, the first link up starts a new round.
inline constexpr u64 k_outage_remeasure_ms = 30000;
// Within this time of start-up the first choice waits for a better PoP still handshaking.
inline constexpr u64 k_first_choice_wait_ms = 3000;
// A better link must stay better, and up, this long before the active link moves to it.
inline constexpr u64 k_move_hold_ms = 60000;
inline constexpr u64 k_move_slack_us = 5000;
inline constexpr u64 k_standby_slack_ms = 5;
inline constexpr u64 k_min_stagger_ms = 15000;
inline constexpr u64 k_stagger_spread_ms = 5000;

struct LinkDatagram {
    u64 socket_id = 0;
    ByteBuffer bytes;
};

struct MeasureDatagram {
    Ipv4Endpoint to;
    ByteBuffer bytes;
};

// What the runtime handles, in the order produced. The alternatives keep the order of their tags.
struct ManagerEvent {
    // The runtime opens a UDP socket for the new link.
    struct LinkOpened {
        u64 socket_id = 0;
        Ipv4Endpoint endpoint;
        bool operator==(const LinkOpened&) const = default;
    };
    // The runtime closes the link's socket.
    struct LinkClosed {
        u64 socket_id = 0;
        bool operator==(const LinkClosed&) const = default;
    };
    struct SessionInfo {
        std::optional<u16> pop_id;
        proto::SessionInfo info;
        bool operator==(const SessionInfo&) const = default;
    };
    struct ActiveChanged {
        std::optional<u16> pop_id;
        u64 epoch = 0;
        bool operator==(const ActiveChanged&) const = default;
    };
    struct Up {
        std::optional<u16> pop_id;
        bool operator==(const Up&) const = default;
    };
    struct Down {
        std::optional<u16> pop_id;
        bool outage = false;  // false for a handshake timeout
        bool operator==(const Down&) const = default;
    };
    // The smallest inner MTU of the links that are up, 1400 when none is.
    struct InnerMtu {
        u16 mtu = link::k_initial_mtu;
        bool operator==(const InnerMtu&) const = default;
    };
    struct Refused {
        std::optional<u16> pop_id;
        link::Refusal refusal;
        bool operator==(const Refused&) const = default;
    };
    struct UnsupportedVersion {
        link::VersionSet pop_versions;
        bool operator==(const UnsupportedVersion&) const = default;
    };
    struct ReportPart {
        u16 pop_id = 0;
        link::LinkEvent::ReportPart part;
        bool operator==(const ReportPart&) const = default;
    };

    using Value = std::variant<LinkOpened, LinkClosed, SessionInfo, ActiveChanged, Up, Down, InnerMtu,
                               Refused, UnsupportedVersion, ReportPart>;
    Value value;

    bool operator==(const ManagerEvent&) const = default;
};

struct PendingMove {
    u64 socket_id = 0;
    u64 since = 0;
};

struct ReceiveResult {
    std::optional<u16> pop_id;
    link::LinkReceiveOutcome outcome;
};

// A PoP without a link, with the summary the status shows for it.
struct ScoredPop {
    std::size_t index = 0;
    measure::ProbeSummary measurement;
};

class LinkManager {
public:
    // `automatic`: the table came from the PoP list and is measured and ranked; otherwise the
    // operator named the PoPs and their order is the preference. `wall_clock` gives the floor of
    // failover epochs.
    LinkManager(bool automatic, std::vector<PopTarget> pops, u64 now, const Clock& wall_clock);

    // The user's choice of locations; ignored unless automatic.
    void set_chosen_locations(u64 now, std::optional<ChosenLocations> chosen);
    // The PoP keys of the previous run's links, linked first until a round has completed.
    void seed_last_links(std::span<const PopKey> keys);

    // Measurement rounds, link timers and every choice; does nothing once closing.
    void tick(u64 now, link::LinkContext& context);

    // Hands a datagram from a link socket to its link. A data outcome points into `datagram`;
    // the runtime gives it to the data path (backend::l4::forward_player_packet) with the PoP id
    // (0 when unknown).
    ReceiveResult on_datagram(u64 now, link::LinkContext& context, u64 socket_id, ByteView datagram);
    // Offers a datagram from the measurement socket to the round in progress.
    bool on_measure_datagram(u64 now, ByteView datagram);

    // Sends the agent's TLV list on the active link when it is up.
    void send_tlv_message(u64 now, const proto::TlvList& list);

    // Installs a new table; links to PoPs that kept their key, address and port stay.
    void replace_pops(std::vector<PopTarget> pops);

    // Closes every link in place (Shutdown) and stops all further ticking.
    void close_all_links();

    // The keys of the PoPs behind the usable links, the active one first; empty unless
    // automatic with a usable active link.
    std::vector<PopKey> location_ids_in_link_order() const;
    // The PoPs without a link, best first in automatic mode, in table order otherwise.
    std::vector<ScoredPop> pops_by_score(u64 now) const;

    std::vector<LinkDatagram> take_outbox() { return std::exchange(outbox_, {}); }
    std::vector<MeasureDatagram> take_measure_outbox() { return std::exchange(measure_outbox_, {}); }
    std::vector<ManagerEvent> take_events() { return std::exchange(events_, {}); }

    std::span<const PopTarget> pops() const { return pops_; }
    std::span<const link::Link> links() const { return links_; }
    // Only for the runtime's own sending path (sealing player packets).
    link::Link* find_link(u64 socket_id);
    const link::Link* active_link() const;
    bool automatic() const { return automatic_; }
    std::optional<u64> active() const { return active_; }
    bool had_active() const { return had_active_; }
    u64 failovers() const { return failovers_; }
    u64 epoch() const { return epoch_; }
    bool measured() const { return measured_; }
    u64 next_round() const { return next_round_; }
    u64 retry_interval() const { return retry_interval_; }
    bool measuring() const { return plan_.has_value(); }
    // When tick() next has measurement work: the next probe of the round in progress, the end of
    // its grace once every probe is out, or the start of the next round (automatic only).
    std::optional<u64> next_measurement_time() const;
    u64 created() const { return created_; }
    std::optional<PendingMove> pending_move() const { return pending_move_; }
    std::span<const std::size_t> preferred() const { return preferred_; }
    bool held_back(std::size_t index, u64 now) const;
    const std::optional<ChosenLocations>& chosen() const { return chosen_; }
    bool primary_pending() const { return primary_pending_; }
    std::optional<u64> last_connectivity_change() const { return last_connectivity_change_; }
    bool version_refused() const { return version_refused_; }
    bool closing() const { return closing_; }
    std::optional<u64> last_tlv_sent() const { return last_tlv_sent_; }
    // The next tick of the runtime sends the TLV list again.
    void forget_tlv_sent() { last_tlv_sent_.reset(); }

private:
    Ranking ranking(u64 now) const;
    // Orders the PoPs again; after any change to the table, its measurements or the choice.
    void rescore();
    // The PoP index of each link, in link order; valid until the next call.
    std::span<const std::size_t> link_pops() const;
    std::optional<std::size_t> position_of(std::optional<u64> socket_id) const;
    bool is_usable(const link::Link& link) const;
    bool any_link_up() const;

    void measure(u64 now, RandomSource& random);
    void finish_round(u64 now);
    // Drops the links that stayed down or drain; gives the PoPs they went to.
    std::vector<std::size_t> prune_links(u64 now);
    // Opens links up to the target, to PoPs other than those linked or in `pruned`.
    void fill_links(u64 now, link::LinkContext& context, std::span<const std::size_t> pruned);
    void open_preferred(u64 now, link::LinkContext& context);
    void replace_standby(u64 now, link::LinkContext& context);
    void choose_active(u64 now);

    void open_link(u64 now, link::LinkContext& context, std::size_t pop_index, u32 failures);
    void remove_link(u64 socket_id);
    void set_active(u64 now, u64 epoch_floor, u64 socket_id);
    void collect_events(u64 now);
    void handle_event(u64 now, link::Link& link, link::LinkEvent& event);
    void on_link_up(u64 now, link::Link& link);
    void take_outgoing(link::Link& link);
    void hold_back(std::size_t index, u64 now);

    std::vector<PopTarget> pops_;
    std::vector<link::Link> links_;
    bool automatic_;
    const Clock& wall_clock_;
    std::optional<u64> active_;
    bool had_active_ = false;
    u64 failovers_ = 0;
    u64 epoch_ = 0;
    std::optional<PendingMove> pending_move_;
    HeldBack held_back_;
    std::vector<u32> carried_failures_;
    std::vector<std::size_t> preferred_;
    std::optional<ChosenLocations> chosen_;
    std::vector<std::size_t> score_order_;
    mutable std::vector<std::size_t> link_pops_;  // what link_pops() last gave, kept for its capacity
    bool primary_pending_ = false;

    std::optional<measure::Measurement> plan_;
    u64 next_round_;
    u64 retry_interval_ = k_first_retry_ms;
    bool measured_;
    u64 created_;

    std::optional<u64> last_connectivity_change_;
    bool version_refused_ = false;
    bool closing_ = false;
    u64 next_socket_id_ = 1;
    std::optional<u64> last_tlv_sent_;

    std::vector<LinkDatagram> outbox_;
    std::vector<MeasureDatagram> measure_outbox_;
    std::vector<ManagerEvent> events_;
};

}  // namespace veskaloom::linkmgr
