#pragma once
// The running simulator: every PoP on a UDP socket of its own address, all on one port, driven
// by one timer on one Boost.Asio thread. Control commands, the PoP list and the player bridge
// reach it on the same thread.

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "edgesim/sim/control_command.hpp"
#include "edgesim/sim/player_reports.hpp"
#include "edgesim/sim/pop_keys.hpp"
#include "edgesim/sim/simulated_pop.hpp"

namespace veskaloom::edgesim {

// Makes the protocol core of a PoP.
struct CoreInputs {
    const PopSpec& spec;
    const PopKeys& keys;
    const proto::SessionInfo& session_info;
    u64 seed;
};
using CoreFactory = std::function<std::unique_ptr<PopCore>(const CoreInputs&)>;

// One PoP as the list shows it.
struct ListedPop {
    PopSpec spec;
    handshake::PublicKey key{};
};

struct ListSnapshot {
    u64 serial = 0;
    std::vector<ListedPop> pops{};  // by id
};

class Simulator {
public:
    Simulator(boost::asio::io_context& io, SimConfig config, CoreFactory make_core);
    ~Simulator();
    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;

    // Opens every PoP's socket. With port 0 the first PoP takes a free port and the others
    // follow it, so that they still share one.
    Result<void> start();
    // Closes every session with Shutdown, sends what is due and closes the sockets.
    void stop();

    u16 port() const { return config_.port; }
    u64 now() const;

    // Runs one control command line; gives the reply line.
    std::string execute(std::string_view line);
    Result<nlohmann::json> apply(const ControlCommand& command);
    nlohmann::json counters() const;
    ListSnapshot list() const;

    // Where packets that agents send to players go (the player bridge).
    void on_player_packet(std::function<void(ByteView)> sink) { player_sink_ = std::move(sink); }
    // A player's packet for the agent, sent over the PoP that serves its active link; false
    // when no PoP does.
    bool send_player_packet(ByteView packet);
    // The players seen in the packets that passed, as the next report will carry them.
    const PlayerLedger& players() const { return players_; }

private:
    struct LivePop;

    Result<void> open(const PopSpec& spec);
    LivePop* find(u16 id);
    void receive(LivePop& pop);
    void send_all(LivePop& pop, const std::vector<PeerDatagram>& datagrams);
    void service();
    void arm_timer(u64 now);
    // Microseconds on the simulator's clock, for the players' round trips.
    u64 now_us() const;
    // Sends the next player report over the PoP that serves the active link, when one is due.
    void report_players(u64 now);

    boost::asio::io_context& io_;
    SimConfig config_;
    CoreFactory make_core_;
    proto::SessionInfo session_info_;
    std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
    boost::asio::steady_timer timer_;
    u64 timer_at_ = 0;  // when the armed timer fires; 0 when none is armed
    std::map<u16, std::shared_ptr<LivePop>> pops_;
    std::function<void(ByteView)> player_sink_;
    PlayerLedger players_;
    u64 next_report_at_ = 0;
};

}  // namespace veskaloom::edgesim
