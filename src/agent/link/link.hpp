#pragma once
// The agent's end of one authenticated UDP association with one PoP.
//
// A link learns the PoP's id when it is not known (discovery ping and pong), runs the Noise
// handshake, keeps up to two sessions (the current one and, for a while after a rekey, the
// previous one), checks every datagram that arrives for it (envelope, session, MAC, replay
// window), answers the PoP's control messages, measures round trip and keepalive loss, probes
// the path MTU, rekeys on time or on counter exhaustion, fetches the PoP's session info page by
// page, and backs off with a randomised exponential wait when the PoP goes silent, closes the
// session or refuses the agent.
//
// A link owns no socket, no thread and no clock. Its owner (the link manager) feeds it the
// datagrams received on the link's socket and the monotonic time `now` in milliseconds, calls
// its timer, and drains what it produced: `outgoing` (datagrams to send on the link's socket,
// oldest first) and `events` (in the order raised). Everything runs on one thread.

#include <array>
#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/bytes.hpp"
#include "base/random.hpp"
#include "proto/control.hpp"
#include "proto/envelope.hpp"
#include "proto/handshake/handshake.hpp"
#include "proto/handshake/payload.hpp"
#include "proto/handshake/timestamp.hpp"
#include "proto/records.hpp"
#include "proto/session_info.hpp"

namespace veskaloom::link {

using handshake::KeepaliveTiming;
using handshake::ReflexiveAddress;
using handshake::Refusal;
using proto::CloseReason;
using proto::VersionSet;

inline constexpr u16 k_initial_mtu = 1400;
inline constexpr u16 k_min_inner_mtu = 1280;
inline constexpr u16 k_max_inner_mtu = static_cast<u16>(proto::k_max_payload_len);  // 1444

inline constexpr u64 k_idle_wakeup_ms = 60000;
inline constexpr u64 k_discovery_interval_ms = 1000;
inline constexpr u64 k_handshake_retry_ms = 1000;
inline constexpr u32 k_fresh_handshake_attempts = 5;
inline constexpr u32 k_tired_handshake_attempts = 2;
inline constexpr u32 k_tired_failures = 3;
inline constexpr u64 k_rekey_interval_ms = 7'200'000;
inline constexpr u64 k_rekey_counter = u64{1} << 55;
inline constexpr u64 k_rekey_retry_ms = 30000;
inline constexpr u64 k_previous_session_ms = 30000;
inline constexpr u64 k_keepalive_lost_ms = 2000;
inline constexpr u32 k_loss_window = 32;
inline constexpr std::size_t k_max_unanswered_keepalives = 256;
inline constexpr u64 k_mtu_probe_round_ms = 1500;
// Datagram sizes of one MTU probe round, largest first.
inline constexpr std::array<u16, 7> k_mtu_probe_sizes{1472, 1460, 1448, 1428, 1408, 1380, 1308};
inline constexpr u64 k_page_request_retry_ms = 1000;
inline constexpr std::size_t k_max_page_requests = 8;

// Backoff after a failure: the wait is min(base << min(failures, 16), cap), scaled by a random
// factor between 0.5 and 1.5.
struct Backoff {
    u64 base_ms;
    u64 cap_ms;
};
// Silence, handshake timeout, a close by the PoP, a draining refusal.
inline constexpr Backoff k_short_backoff{1000, 30000};
// Refusals, an unsupported envelope version, a close with reason Suspended.
inline constexpr Backoff k_long_backoff{10000, 120000};

enum class LinkState : u8 {
    idle = 0,
    discovering = 1,
    handshaking = 2,
    up = 3,
    backoff = 4,
    refused = 5,
    closed = 6,
};

// "idle", "discovering", "handshaking", "up", "backoff", "refused", "closed"
std::string_view state_name(LinkState state);

// The role byte sent in handshake initiations: 1 active, anything else standby.
enum class LinkRole : u8 {
    active = 1,
    standby = 2,
};

// "active", "standby"
std::string_view role_name(LinkRole role);

// Why a received datagram was refused, in the order the counters are shown.
enum class PacketDropReason : u8 {
    malformed = 0,
    bad_version = 1,
    bad_mac = 2,
    replay = 3,
    unknown_session = 4,
    unexpected = 5,
};
inline constexpr std::size_t k_drop_reason_count = 6;
inline constexpr std::array<PacketDropReason, k_drop_reason_count> k_drop_reasons{
    PacketDropReason::malformed, PacketDropReason::bad_version,     PacketDropReason::bad_mac,
    PacketDropReason::replay,    PacketDropReason::unknown_session, PacketDropReason::unexpected,
};

// "malformed", "bad_version", "bad_mac", "replay", "unknown_session", "unexpected"
std::string_view drop_reason_text(PacketDropReason reason);

// Datagrams dropped, by reason; a reason with count 0 has never been counted.
class DropCounts {
public:
    void add(PacketDropReason reason) { ++counts_[static_cast<std::size_t>(reason)]; }
    u64 count(PacketDropReason reason) const { return counts_[static_cast<std::size_t>(reason)]; }
    u64 total() const;

private:
    std::array<u64, k_drop_reason_count> counts_{};
};

struct LinkDownReason {
    enum class Kind : u8 { closed_by_pop, silent, handshake_timeout };

    Kind kind = Kind::silent;
    CloseReason close_reason = CloseReason::unspecified;  // closed_by_pop

    static LinkDownReason closed_by_pop(CloseReason reason) { return {Kind::closed_by_pop, reason}; }
    static LinkDownReason silent() { return {Kind::silent}; }
    static LinkDownReason handshake_timeout() { return {Kind::handshake_timeout}; }

    // "ClosedByPop(Draining)", "Silent", "HandshakeTimeout"
    std::string debug_text() const;
    bool operator==(const LinkDownReason&) const = default;
};

// What a link raised, in the order raised. The alternatives keep the order of their tags.
struct LinkEvent {
    // A fresh session was established (not on rekey).
    struct Up {
        bool operator==(const Up&) const = default;
    };
    struct Down {
        LinkDownReason reason;
        bool operator==(const Down&) const = default;
    };
    // A refusal in a handshake reply (UnknownAgent, Suspended, Other), or a close with reason
    // Suspended.
    struct Refused {
        Refusal refusal;
        bool operator==(const Refused&) const = default;
    };
    // The PoP does not accept the agent's envelope version.
    struct UnsupportedVersion {
        VersionSet pop_versions;
        bool operator==(const UnsupportedVersion&) const = default;
    };
    // Every page of a new session info has arrived.
    struct SessionInfo {
        proto::SessionInfo info;
        bool operator==(const SessionInfo&) const = default;
    };
    // The PoP's draining flag changed.
    struct Draining {
        bool draining = false;
        bool operator==(const Draining&) const = default;
    };
    // Discovery learned the PoP id.
    struct PopIdentified {
        u16 pop_id = 0;
        bool operator==(const PopIdentified&) const = default;
    };
    // MTU probing ended with a value other than the one in use.
    struct InnerMtu {
        u16 mtu = 0;
        bool operator==(const InnerMtu&) const = default;
    };
    // One part of a PoP's player report.
    struct ReportPart {
        std::vector<proto::PlayerSample> samples;
        u32 report_sequence = 0;
        u8 index = 0;
        u8 count = 1;
        bool forwarded = false;
        bool operator==(const ReportPart&) const = default;
    };

    using Value = std::variant<Up, Down, Refused, UnsupportedVersion, SessionInfo, Draining, PopIdentified,
                               InnerMtu, ReportPart>;
    Value value;

    bool operator==(const LinkEvent&) const = default;
};

// The result of link_receive. A data outcome points into the received datagram.
struct LinkReceiveOutcome {
    enum class Kind : u8 { handled, data, dropped };

    Kind kind = Kind::handled;
    ByteView data;                                          // data: the player's IPv4 packet
    PacketDropReason reason = PacketDropReason::malformed;  // dropped

    static LinkReceiveOutcome handled() { return {}; }
    static LinkReceiveOutcome packet(ByteView payload) { return {Kind::data, payload}; }
    static LinkReceiveOutcome dropped(PacketDropReason why) { return {Kind::dropped, {}, why}; }
};

// Counters accepted before a sequence is repeated or too old: the highest counter accepted and
// a 1024-bit ring of sixteen words; counter c is bit (c mod 64) of word ((c div 64) mod 16).
struct ReplayWindow {
    static constexpr std::size_t k_words = 16;
    // Counters this far or further behind the highest are refused (15 words, not 16: the word of
    // the highest counter is shared with counters ahead of it).
    static constexpr u64 k_reach = 960;

    u64 highest = 0;
    std::array<u64, k_words> ring{};
};

// One window per receive lane (0 and 1).
using ReplayWindows = std::array<ReplayWindow, 2>;

enum class ReplayCheck : u8 { accepted, lane_above_one, counter_zero, too_old, duplicate };

// Checks a received sequence (lane in the top byte) against the window of its lane and records
// it when accepted. Constant time; call it only once the datagram's MAC has been verified.
ReplayCheck replay_window_check(ReplayWindows& windows, u64 sequence);

// One session handed out by a handshake reply.
struct SessionSlot {
    u64 session_id = 0;
    handshake::MacKey mac_key;
    // The last counter used; data and authenticated control share it so the PoP's window never
    // sees a gap or a repeat.
    u64 send_counter = 0;
    u8 send_lane = 0;
    ReplayWindows replay{};
};

// Which PoP a link goes to, copied from the manager's PoP table.
struct LinkTarget {
    std::string name;
    handshake::PublicKey key{};
    std::optional<u16> id;  // learned by discovery when the PoP list gave none
    Ipv4Endpoint endpoint;
};

// What every link shares for handshakes; owned by the runtime and lent for each call.
struct LinkContext {
    const handshake::PrivateKey& agent_private_key;
    RandomSource& random;
    // The last handshake timestamp sent by any link, so that all initiations increase.
    handshake::TimestampRecord& timestamps;
    std::string_view agent_name;
};

enum class ProbeState : u8 {
    probing = 0,   // no probe answered yet
    answered = 1,  // probing, at least one probe answered
    not_probing = 2,
};

struct OutstandingPing {
    u64 token = 0;
};

struct LinkCounters {
    u64 data_packets_received = 0;
    u64 data_packets_sent = 0;
    u64 data_bytes_received = 0;  // payload bytes
    u64 data_bytes_sent = 0;      // payload bytes, counted by link_seal_data
    u64 keepalives_sent = 0;
    u64 echoes_received = 0;
    u64 initiations_sent = 0;
};

// One link. Times are milliseconds of the agent's monotonic clock unless said otherwise; an
// `*_at` field is a deadline that link_on_timer acts on. The manager reads the link, sets its
// role and epoch through link_assign_role, carries failures over and draws the stagger when it
// opens a link, and drains outgoing and events.
struct Link {
    // Identity, as the manager opened it.
    LinkTarget pop;
    u64 socket_id = 0;
    u64 pop_index = 0;
    u64 stagger = 15000;  // 15000..19999, drawn by the manager at opening

    LinkState state = LinkState::idle;
    LinkRole role = LinkRole::standby;
    u64 epoch = 0;  // the manager's failover epoch, sent in initiations and keepalives

    std::optional<SessionSlot> current;
    std::optional<SessionSlot> previous;
    u64 previous_expires_at = 0;

    // The handshake in flight.
    std::optional<handshake::HandshakeState> handshake;
    u64 handshake_retry_at = 0;  // the next initiation, or giving the handshake up
    u32 attempts = 0;
    bool rekeying = false;
    u64 rekey_at = 0;        // the current session is old enough to be replaced
    u64 rekey_retry_at = 0;  // after a failed rekey, none starts before this

    std::optional<OutstandingPing> ping;
    // The next discovery ping while discovering; set whether or not the last one went out, so a
    // failing random source never makes the timer due at once again.
    u64 ping_at = 0;

    u64 last_rx = 0;       // last accepted authenticated datagram
    u64 silent_at = 0;     // up, the link counts as silent from then on (its role's limit)
    u64 keepalive_at = 0;  // up, the next keepalive (its role's interval)
    u64 retry_at = 0;      // next attempt while in backoff or refused
    u32 failures = 0;      // consecutive failures since last up; saturating
    std::optional<u64> up_since;
    std::optional<u64> down_since;

    KeepaliveTiming timing;

    std::optional<u32> srtt;     // microseconds
    std::optional<u32> rttvar;   // microseconds
    std::deque<u64> sent_times;  // send times of unanswered keepalives, oldest first
    u32 window_received = 0;
    u32 window_lost = 0;
    u16 loss_permille = 0;
    u64 keepalives_answered = 0;
    u64 keepalives_lost = 0;

    u16 inner_mtu = k_initial_mtu;
    u16 default_mtu = k_initial_mtu;
    u64 probe_round_at = 0;  // the end of the MTU probe round in flight
    u32 first_probe_id = 0;
    ProbeState probe_state = ProbeState::not_probing;
    u16 largest_answered = 0;
    u32 next_probe_id = 0;
    // While present (a keepalive send time in microseconds), keepalives carry the inner MTU.
    std::optional<u64> announce;

    proto::SessionInfoCollector info_pages;
    std::optional<u64> have_info_id;
    std::optional<u64> pop_info_id;
    u64 info_retry_at = 0;  // the outstanding page request is asked again (0: none asked yet)
    u16 next_page_cursor = 0;

    std::optional<ReflexiveAddress> reflexive;
    bool draining = false;
    std::optional<Refusal> refusal;

    LinkCounters counters;
    DropCounts drops;

    std::vector<ByteBuffer> outgoing;
    std::vector<LinkEvent> events;

    // A new link in state idle, role standby, down since `now`; link_open starts it.
    Link(LinkTarget target, u64 socket_id, u64 pop_index, u64 epoch, u64 now);
};

// Starts a new link, or a link whose backoff is over: with a PoP id it becomes handshaking and
// sends its first initiation, without one it becomes discovering and sends its first ping.
void link_open(Link& link, u64 now, LinkContext& context);

// Gives the link its role and the manager's failover epoch. An up link whose role or epoch
// changed tells its PoP at once with a keepalive; a standby made active counts its silence from
// `now` against the active limit.
void link_assign_role(Link& link, LinkRole role, u64 epoch, u64 now);

// Checks and handles one datagram received on the link's socket. The context is needed because
// a pong starts the handshake and a refusal starts a backoff.
LinkReceiveOutcome link_receive(Link& link, u64 now, LinkContext& context, ByteView datagram);

// Does whatever is due at `now`.
void link_on_timer(Link& link, u64 now, LinkContext& context);

// When link_on_timer must run next: the earliest deadline of the link's state (an up link's
// never more than a second away).
u64 link_next_wakeup(const Link& link, u64 now);

// Builds and queues a handshake initiation; `attempt` initiations of this handshake were sent
// before. An initiation that cannot be built (a failing random source, a PoP key of low order) is
// logged and gives the handshake up as a time-out does: a rekey waits 30 s, any other handshake
// takes the link down into its backoff.
void link_start_handshake(Link& link, u64 now, LinkContext& context, bool rekeying, u32 attempt);

// Resends the initiation of the handshake in flight, or gives it up.
void link_handshake_retry(Link& link, u64 now, LinkContext& context);

// Queues a discovery ping, due again a second later; skipped when the random source fails.
void link_send_discovery(Link& link, u64 now, RandomSource& random);

// Queues a keepalive on the current session.
void link_send_keepalive(Link& link, u64 now);

// Seals an authenticated control message with the current session's next counter and queues
// it; false when there is no session, its counter is exhausted or the message cannot be encoded.
bool link_send_control(Link& link, const proto::Message& message);

// Asks the PoP for the session info pages still missing (page 0 when none has arrived).
void link_request_session_info(Link& link, u64 now);

// Sends a close with `reason` when a session exists, drops both sessions and any handshake, and
// leaves the link closed.
void link_close(Link& link, CloseReason reason);

// Writes a player packet as a sealed FromAgent envelope of the current session into `out` and
// counts it as sent; gives the datagram length. Nothing is written unless the link is up with a
// current session whose counter is not exhausted, the packet fits a payload (1444 bytes) and
// `out` holds the datagram.
std::optional<std::size_t> link_seal_data(Link& link, ByteView packet, MutableByteView out);

}  // namespace veskaloom::link
