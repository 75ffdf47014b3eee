#pragma once
// Captured traffic: what the engine does with a packet that the system routed into the adapter
// before it reaches the engine's data path. A new TCP connection or UDP flow to a game endpoint
// is held while the engine looks up the best way to that endpoint at the edge; the answer is
// kept per endpoint and checked again once a minute, so a game's traffic costs at most one
// lookup a minute. ICMP echo requests are answered by the engine itself, once the PoP that
// serves the address has answered a probe. A core: the engine passes the time.

#include <compare>
#include <map>
#include <optional>
#include <vector>

#include "agent/boost/adapter.hpp"
#include "agent/boost/found_way.hpp"
#include "base/bytes.hpp"
#include "base/ipv4.hpp"

namespace veskaloom::boost {

// Lookups pending or answered, one per endpoint; at most this many.
inline constexpr std::size_t k_max_lookups = 1024;
// Packets held for one endpoint while its lookup runs; later ones are dropped (TCP sends again).
inline constexpr std::size_t k_max_held_packets = 64;
// An answer is asked again for a packet this long after its lookup began.
inline constexpr u64 k_lookup_recheck_ms = 60001;
// How long a lookup may take before its flow goes on with the answer it had.
inline constexpr u64 k_lookup_time_limit_ms = 700;

// A game endpoint: IP protocol (6 or 17), destination address and port.
struct LookupKey {
    u8 protocol = 0;
    Ipv4Address address;
    u16 port = 0;

    auto operator<=>(const LookupKey&) const = default;
};

// What a lookup task tells the engine.
struct LookupReply {
    LookupKey key;
    LookupAnswer answer;
    bool timed_out = false;
};

struct LookupEntry {
    LookupAnswer answer;  // none until an answer came
    std::vector<AdapterPacket> held;
    u64 started = 0;  // when the current lookup began
    u64 last_seen = 0;
    bool answered = false;
    // A lookup task runs for the endpoint.
    bool in_flight = false;
};

class LookupTable {
public:
    enum class Action : u8 {
        hold,     // the packet was taken into the entry
        drop,     // too many held already
        forward,  // on with `answer`
        direct,   // on without a lookup: the table is full of lookups in flight
    };
    struct Admission {
        Action action = Action::direct;
        LookupAnswer answer;        // forward only
        bool start_lookup = false;  // a lookup task is to be started for the key
    };

    // A packet that opens a flow to `key`'s endpoint. Held packets are moved out of `packet`.
    Admission admit(u64 now, const LookupKey& key, AdapterPacket& packet);

    struct Applied {
        LookupAnswer answer;
        std::vector<AdapterPacket> held;  // in arrival order
    };
    // Stores a lookup's answer and gives back the packets that waited for it; none when the
    // entry was forgotten meanwhile. A lookup that ran out of time leaves the answer as it was
    // and is no longer in flight, so that the entry may be asked again.
    std::optional<Applied> apply(const LookupReply& reply);

    // Forgets every entry whose lookup is not running (the network or the measured PoPs
    // changed), so that new flows are looked up again.
    void forget_idle();

    const LookupEntry* find(const LookupKey& key) const;
    std::size_t size() const { return entries_.size(); }

private:
    std::map<LookupKey, LookupEntry> entries_;
};

// An ICMP packet: long enough to hold the protocol byte, which is 1.
inline bool is_icmp(ByteView packet) { return packet.size() >= 10 && packet[9] == 1; }

// The reply to an ICMP echo request, made from a copy of the request's first total-length bytes:
// addresses swapped (the header checksum stays valid), type 0 and the ICMP checksum anew (RFC
// 1071, RFC 792). None when the packet is not a whole, unfragmented echo request with code 0.
std::optional<ByteBuffer> build_echo_reply(ByteView request);

}  // namespace veskaloom::boost
