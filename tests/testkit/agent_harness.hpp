#pragma once
// A small agent for tests, standing in for the agent runtime: a LinkManager with links to the
// PoPs it is given, a UDP socket per link, and the data path (create_l4_backend) with its
// sockets toward the game servers, all on one loop on a thread of its own. It waits as the
// runtime does (link datagrams, the data path's task events and wake-up, a deadline), hands every
// player packet a link delivers to the data path, and sends what the data path queued over the
// link to the flow's PoP. The session info's tunnels go into the data path's tunnel table, whose
// local settings the test gives.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "agent/backend/l4/backend.hpp"
#include "agent/datapath/tunnel_table.hpp"
#include "agent/linkmgr/pop_target.hpp"

namespace veskaloom::test {

struct AgentSettings {
    std::vector<linkmgr::PopTarget> pops;
    std::map<u64, datapath::LocalSetting> local_settings;
    backend::l4::L4Limits limits;
    u64 seed = 1;
};

class AgentHarness {
public:
    explicit AgentHarness(AgentSettings settings);
    // Stops the agent's loop and joins its thread; every socket closes.
    ~AgentHarness();
    AgentHarness(const AgentHarness&) = delete;
    AgentHarness& operator=(const AgentHarness&) = delete;

    // Runs `work` on the agent's loop, between two of its passes, and waits for it.
    void with_backend(const std::function<void(backend::l4::L4Backend&)>& work);
    // Checks `condition` on the agent's loop every 10 ms until it holds; false after `limit`.
    bool wait_until(const std::function<bool(const backend::l4::L4Backend&)>& condition,
                    std::chrono::milliseconds limit = std::chrono::seconds(20));
    // Until the active link is up and the session info has given the data path its tunnels.
    bool wait_until_serving(std::chrono::milliseconds limit = std::chrono::seconds(20));

    struct Agent;

private:
    std::unique_ptr<Agent> agent_;
    std::thread thread_;
};

}  // namespace veskaloom::test
