#pragma once
// A PoP as the agent sees it from the other end of its links: the pure protocol core of the
// edge simulator. No sockets and no clock: the owner hands in every datagram with the sender's
// address and the time `now` in milliseconds, and takes out what the PoP wants sent (datagrams
// with their destinations) and the player packets agents delivered.
//
// What it does, from the PoP's side of the protocol:
//   - answers discovery pings with pongs carrying its PoP id;
//   - answers handshake initiations as told by its HandshakeAnswer: accept with a new session,
//     refuse with a Refusal, send a reply payload as given (for odd values), or stay silent;
//     an initiation whose versions it does not speak gets an unsupported-version error, and an
//     initiation whose timestamp is not later than the last one of that agent key is ignored;
//   - echoes keepalives with the sender's address, its draining flag and its session-info id;
//   - acknowledges MTU probes whose datagrams fit its path MTU;
//   - serves session-info pages from its tunnel table;
//   - forwards player packets both ways and sends close messages or any other control message;
//   - checks every authenticated datagram's session, MAC and counter with its own replay guard.
//
// Sessions are kept by id. When an agent key completes a new handshake, its older sessions stay
// valid for k_superseded_session_ms and are forgotten after that.

#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "base/ipv4.hpp"
#include "base/random.hpp"
#include "edgesim/core/replay_guard.hpp"
#include "proto/control.hpp"
#include "proto/envelope.hpp"
#include "proto/handshake/handshake.hpp"
#include "proto/handshake/payload.hpp"

namespace veskaloom::edgesim {

inline constexpr u64 k_superseded_session_ms = 30000;

// An agent's UDP address as the PoP sees it.
using PeerAddress = Ipv4Endpoint;

struct PopConfig {
    u16 pop_id = 1;
    handshake::PrivateKey private_key;        // the PoP's static X25519 key
    proto::VersionSet versions{u32{1} << 1};  // envelope versions it speaks
    // What an accepted handshake hands out besides the session.
    u8 envelope_version = 1;
    handshake::KeepaliveTiming timing;
    u16 default_mtu = handshake::k_default_mtu;
    bool send_reflexive = true;  // put the agent's address in the reply
    // The largest datagram that reaches the PoP; larger MTU probes go unanswered.
    u16 path_mtu = static_cast<u16>(proto::k_max_datagram_len);
    bool draining = false;  // flag bit 0 of every keepalive echo
    bool pong_flag = false;
};

// How the PoP answers the next handshake initiations.
struct HandshakeAnswer {
    enum class Kind : u8 { accept, refuse, raw_payload, ignore };

    Kind kind = Kind::accept;
    handshake::Refusal refusal;  // refuse
    ByteBuffer payload;          // raw_payload: sent as the reply's payload, as given

    static HandshakeAnswer accept() { return {}; }
    static HandshakeAnswer refuse(handshake::Refusal why) { return {Kind::refuse, why, {}}; }
    static HandshakeAnswer raw(ByteBuffer reply_payload) {
        return {Kind::raw_payload, {}, std::move(reply_payload)};
    }
    static HandshakeAnswer ignore() { return {Kind::ignore, {}, {}}; }
};

// The session info the PoP serves: its tunnels' endpoint records and pool addresses. Pages hold
// `endpoints_per_page` endpoint records each; the pool addresses fill the room the endpoints
// leave, from the first page on, so that every page fits one datagram (a table with many
// public addresses takes more pages than its endpoints alone would).
struct TunnelTable {
    u64 id = 0;  // a newer table has a larger id
    std::vector<proto::EndpointRecord> endpoints;
    std::vector<proto::AddressRecord> addresses;
    std::size_t endpoints_per_page = 6;

    struct Page {
        std::span<const proto::EndpointRecord> endpoints;  // into the table
        std::span<const proto::AddressRecord> addresses;
    };
    // The records of each page, in page order: at least one page, at most
    // proto::k_max_session_info_pages.
    std::vector<Page> pages() const;
};

struct PopSession {
    u64 id = 0;
    handshake::MacKey mac_key;
    handshake::PublicKey agent_key{};
    PeerAddress agent;  // where the session's latest datagram came from
    std::string agent_name;
    u8 role = 0;
    u64 epoch = 0;
    u64 established = 0;
    u64 last_rx = 0;
    std::optional<u64> superseded_at;  // a newer session of the same agent key exists
    std::optional<proto::CloseReason> closed_by_agent;

    // The agent's counter (lane 0, shared by its data and control) and the PoP's own per lane:
    // lane 0 for player data, lane 1 for control.
    ReplayGuard agent_counters;
    std::array<u64, 2> send_counters{};

    std::optional<proto::Keepalive> last_keepalive;
    u64 keepalives = 0;
    u64 mtu_probes = 0;
    std::vector<u16> page_requests;  // in the order they arrived
    u64 tlv_lists = 0;
};

// A datagram the PoP wants sent.
struct Datagram {
    PeerAddress to;
    ByteBuffer bytes;
};

// A player packet an agent delivered on a session.
struct PlayerPacket {
    u64 session_id = 0;
    ByteBuffer packet;
};

// Why the PoP ignored a datagram.
struct PopDrops {
    u64 malformed = 0;
    u64 handshake_rejected = 0;  // did not decrypt or parse, or replayed its timestamp
    u64 unknown_session = 0;
    u64 bad_mac = 0;
    u64 replay = 0;
    u64 unexpected = 0;
};

class PopPeer {
public:
    PopPeer(PopConfig config, RandomSource& random);

    PopConfig& config() { return config_; }
    const PopConfig& config() const { return config_; }
    handshake::PublicKey public_key() const { return public_key_; }

    void set_handshake_answer(HandshakeAnswer answer) { answer_ = std::move(answer); }
    void set_tunnels(TunnelTable table) { tunnels_ = std::move(table); }
    const TunnelTable& tunnels() const { return tunnels_; }

    // Handles one datagram from `from`.
    void receive(u64 now, PeerAddress from, ByteView datagram);

    // Queues a player packet to the session's agent as ToAgent data on lane 0.
    bool send_player_packet(u64 session_id, ByteView packet);
    // Queues an authenticated control message on lane 1.
    bool send_control(u64 session_id, const proto::Message& message);
    bool close_session(u64 session_id, proto::CloseReason reason);
    // A sealed datagram of the session with the given kind and sequence, counters untouched:
    // for replaying or forging traffic in tests.
    std::optional<ByteBuffer> seal_with_sequence(u64 session_id, proto::EnvelopeKind kind, u64 sequence,
                                                 ByteView payload) const;

    // Sessions by id; superseded ones stay listed until they expire on use.
    const std::map<u64, PopSession>& sessions() const { return sessions_; }
    const PopSession* session(u64 id) const;
    // The newest session, if any.
    const PopSession* latest_session() const;
    u64 initiations_received() const { return initiations_; }
    const PopDrops& drops() const { return drops_; }

    std::vector<Datagram> take_outbox() { return std::exchange(outbox_, {}); }
    std::vector<PlayerPacket> take_player_packets() { return std::exchange(player_packets_, {}); }

private:
    void receive_unauthenticated(u64 now, PeerAddress from, ByteView datagram);
    void answer_initiation(u64 now, PeerAddress from, ByteView datagram);
    void receive_control(PopSession& session, const proto::Message& message, std::size_t datagram_size);
    void send_unauthenticated(PeerAddress to, const proto::Message& message);
    PopSession* find_session(u64 now, u64 id);

    PopConfig config_;
    RandomSource& random_;
    handshake::PublicKey public_key_{};
    HandshakeAnswer answer_;
    TunnelTable tunnels_;
    std::map<u64, PopSession> sessions_;
    std::optional<u64> newest_session_;
    std::map<handshake::PublicKey, handshake::Tai64n> last_timestamps_;
    u64 initiations_ = 0;
    PopDrops drops_;
    std::vector<Datagram> outbox_;
    std::vector<PlayerPacket> player_packets_;
};

}  // namespace veskaloom::edgesim
