#pragma once
// The test bed of boost routing: this process moves into a network namespace of its own, the
// `pc`, whose uplink is one end of a veth pair; the other end lies in a second namespace, the
// `edge`. There the PoPs and the game addresses sit on the loopback device, and a small fake
// edge answers: each PoP's pings with pongs after a delay of its own, each PoP's lookup
// service over plain HTTP (an HttpStub whose answers the test scripts), and echo servers for
// TCP and UDP on every address. Needs root; namespaces and devices are made anew for each
// test process, so parallel runs never meet.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "base/ipv4.hpp"
#include "base/result.hpp"
#include "testkit/http_stub.hpp"

namespace veskaloom::boost::test {

inline constexpr Ipv4Address k_pc_address{198, 18, 0, 2};
inline constexpr Ipv4Address k_edge_address{198, 18, 0, 1};
// A second way out of the pc, for network changes.
inline constexpr Ipv4Address k_second_pc_address{198, 19, 0, 2};
inline constexpr Ipv4Address k_second_edge_address{198, 19, 0, 1};

inline constexpr u16 k_pop_port = 7844;     // pings and pongs
inline constexpr u16 k_lookup_port = 8080;  // the lookup service, plain HTTP
inline constexpr u16 k_echo_port = 25565;   // TCP and UDP echo on every edge address

// PoP `id` lives at 203.0.113.<id>.
constexpr Ipv4Address pop_address(u16 id) { return Ipv4Address(203, 0, 113, static_cast<u8>(id)); }
// The game addresses of the edge: 198.51.100.<n>.
constexpr Ipv4Address game_address(u8 n) { return Ipv4Address(198, 51, 100, n); }

struct FakePop {
    u16 id = 0;
    u32 delay_ms = 0;  // before each pong
};

class EdgeBed {
public:
    // Makes both namespaces, the veth pair (the pc's default route through it), the addresses
    // and the fake edge's servers.
    static Result<std::unique_ptr<EdgeBed>> create(std::vector<FakePop> pops, std::vector<Ipv4Address> games);
    ~EdgeBed();

    u32 uplink_index() const { return uplink_index_; }
    const std::string& uplink_name() const { return uplink_name_; }

    void set_pong_delay(u16 pop, u32 delay_ms);
    // A silent PoP ignores pings.
    void set_silent(u16 pop, bool silent);
    u64 pings(u16 pop) const;

    // The lookup service of a PoP.
    veskaloom::test::HttpStub& lookup(u16 pop) { return *lookups_.at(pop); }

    // The TCP echo connections that `address` took so far, each as the bytes of its first read.
    std::vector<ByteBuffer> echo_connections(Ipv4Address address) const;

    // Makes a second veth pair to the edge and moves the pc's default route onto it; gives the
    // interface index of its pc end.
    Result<u32> move_to_second_uplink();

    // Runs `body` on a thread inside the edge namespace (sockets it makes live there).
    void in_edge(const std::function<void()>& body) const;

    struct Pop;
    class Servers;

private:
    EdgeBed() = default;

    int edge_namespace_ = -1;
    std::string uplink_name_;
    u32 uplink_index_ = 0;
    std::map<u16, std::unique_ptr<Pop>> pops_;
    std::map<u16, std::unique_ptr<veskaloom::test::HttpStub>> lookups_;
    std::unique_ptr<Servers> servers_;
};

// The index of a network interface of this namespace; 0 when there is none of that name.
u32 interface_index(const std::string& name);

}  // namespace veskaloom::boost::test
