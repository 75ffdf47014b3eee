#pragma once
// What the runtime's core asks of the world around it: the UDP sockets toward the PoPs, and
// the work that blocks or waits. The agent's loop implements both with real sockets, tasks and
// the blocking pool (agent_main); tests implement them in virtual time. Every call comes from
// the runtime's own task and returns at once.

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "agent/config/local_target.hpp"
#include "agent/config/proxy.hpp"
#include "agent/guard/target_guard.hpp"
#include "agent/poplist/ed25519.hpp"
#include "base/bytes.hpp"
#include "base/ipv4.hpp"
#include "base/result.hpp"

namespace veskaloom::runtime {

// The sockets of the links (one per link id, each read by a task of its own that hands what
// arrives to the runtime as a LinkDatagram) and the measurement socket.
class PopSockets {
public:
    virtual ~PopSockets() = default;

    struct Opened {
        // The receive buffer came out smaller than asked (the text says so), or could not be set.
        std::optional<std::string> buffer_warning;
    };
    // Opens the link's socket toward `pop` and starts reading it. A socket the link had is
    // replaced: its reader stops and it closes. On failure nothing changes.
    virtual Result<Opened> open_link_socket(u64 link_id, Ipv4Endpoint pop) = 0;
    virtual bool has_link_socket(u64 link_id) const = 0;

    enum class SendOutcome : u8 {
        sent,
        lost_path,  // the socket's path went away: a new socket may get through
        failed,
    };
    // Sends on the link's socket, which exists.
    virtual SendOutcome send_on_link(u64 link_id, ByteView datagram) = 0;

    struct ManySent {
        std::size_t count = 0;                    // the first datagrams, which went out
        SendOutcome outcome = SendOutcome::sent;  // why the next one did not, when not all did
    };
    // Sends the datagrams in order on the link's socket, which exists, with as few calls as it
    // can, up to the first that fails.
    virtual ManySent send_many_on_link(u64 link_id, std::span<const ByteView> datagrams) {
        ManySent sent;
        for (const ByteView datagram : datagrams) {
            sent.outcome = send_on_link(link_id, datagram);
            if (sent.outcome != SendOutcome::sent) break;
            ++sent.count;
        }
        return sent;
    }
    // The bytes of a LinkDatagram the runtime has handled, for a reader to fill again, so that a
    // busy link allocates nothing per datagram; dropped when not wanted.
    virtual void give_back(ByteBuffer datagram) { (void)datagram; }
    // Stops the link's reader and closes its socket; nothing when it has none.
    virtual void close_link_socket(u64 link_id) = 0;

    // Sends from the measurement socket; failures are ignored.
    virtual void send_measurement(Ipv4Endpoint to, ByteView datagram) = 0;

    // The IPv4 address this computer uses toward the Internet, when it has a usable one.
    virtual std::optional<Ipv4Address> local_ipv4() = 0;
};

// One UDP tunnel's local target to check for a listener.
struct UdpPortCheck {
    u64 tunnel_id = 0;
    Ipv4Endpoint target;
};

// One tunnel whose local target is a host name.
struct TargetToResolve {
    u64 tunnel_id = 0;
    config::LocalTarget target;
};

// Work the runtime starts and does not wait for. Every job but the history write reports back as
// a RuntimeCommand; a job that ends after the runtime has stopped drops its report.
class RuntimeJobs {
public:
    virtual ~RuntimeJobs() = default;

    // Times a TCP connect to a tunnel's local target (2 s at most), writing the tunnel's PROXY
    // probe header: LocalServerCheck.
    virtual void time_local_target_connect(u64 tunnel_id, Ipv4Endpoint target,
                                           config::ProxyProtocol proxy) = 0;
    // Asks whether something listens on each UDP target: one LocalServerCheck each.
    virtual void check_local_ports(std::vector<UdpPortCheck> checks) = 0;
    // Probes a guarded target for a join API: GuardProbeResult.
    virtual void run_guard_probe(guard::GuardTarget target) = 0;
    // Looks the host names up: TargetsResolved.
    virtual void resolve_local_targets(std::vector<TargetToResolve> targets) = 0;
    // Asks the URLs in order for a list newer than `serial`: PopListFetched.
    virtual void fetch_pop_list(std::vector<std::string> urls, std::vector<poplist::Ed25519PublicKey> keys,
                                u64 serial) = 0;
    // Replaces the player history file with `text`; reports nothing.
    virtual void write_player_history(std::filesystem::path path, std::string text) = 0;
    // A history write started by write_player_history has not finished yet.
    virtual bool player_history_write_running() = 0;
};

}  // namespace veskaloom::runtime
