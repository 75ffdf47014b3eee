#pragma once
// The front listener: a TCP listener on 127.0.0.1 that takes the captured connections to shared
// ports (one address and port for many Minecraft Java servers, told apart by the host name the
// player's client writes first). The engine's data path terminates such a connection and hands
// it over with a PROXY protocol v2 header that names where it was going. The front reads the
// host name from the player's handshake, asks the edge at which PoP a connection to that host
// should enter, connects there around the adapter, replays what it read and relays both ways.
//
// Only the engine's own data path may hand connections over: the header decides where this
// root process connects, so a connection from any other local program is turned away.

#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "agent/boost/way_prober.hpp"
#include "base/async/blocking_pool.hpp"
#include "base/async/executor.hpp"
#include "base/bytes.hpp"
#include "base/ipv4.hpp"
#include "platform/unique_fd.hpp"

namespace veskaloom::boost {

inline constexpr std::size_t k_front_header_size = 28;

// The local ports of the data path's connections to the front that have not been handed over
// yet, with the data path's connection each belongs to. Used on the engine's loop only.
class FrontPeers {
public:
    void expect(u16 port, u64 connection_id) { ports_[port] = connection_id; }
    // Whether a connection from `port` is one the data path opened; each is let in once.
    bool take(u16 port) { return ports_.erase(port) > 0; }
    // Forgets the ports of data-path connections that have ended without being handed over.
    template <typename Alive>
    void keep_if(Alive alive) {
        std::erase_if(ports_, [&](const auto& entry) { return !alive(entry.second); });
    }
    std::size_t size() const { return ports_.size(); }

private:
    std::map<u16, u64> ports_;
};

// The PROXY protocol v2 header the data path writes (TCP over IPv4); none for another signature,
// version, command or family. The address length is not checked.
struct FrontHeader {
    Ipv4Endpoint source;
    Ipv4Endpoint destination;
};
std::optional<FrontHeader> parse_front_header(std::span<const u8, k_front_header_size> header);

// The first label of a normalised server address ("lobby" of "lobby.example.net"): 1 to 63
// bytes of "-", digits and lower-case letters before the first dot, with something after the
// dot; none for a dotted IPv4 address.
std::optional<std::string> host_first_label(std::string_view address);

// What the bytes after the header tell about the host name.
struct HostnameScan {
    enum class Kind : u8 { label, none, need_more };
    Kind kind = Kind::none;
    std::string label;
};
// Looks for the player's Minecraft Java handshake in the bytes read so far: its server address's
// first label; none for a legacy ping, another protocol or a handshake without a label, or when
// more than 4095 bytes hold no whole handshake; else more bytes are needed.
HostnameScan scan_front_hostname(ByteView buffer);

// Accepts connections on `listener` (127.0.0.1) and serves each on a task of its own, until the
// task is aborted. Accept failures are retried after 100 ms. `pool` runs the lookups.
async::Task<void> run_front_listener(platform::UniqueFd listener, std::shared_ptr<WayProber> prober,
                                     std::shared_ptr<FrontPeers> peers, async::BlockingPool& pool);

}  // namespace veskaloom::boost
