/*
 * Creates the backend with this object as its game-server side, and answers each request to open a
 * UDP flow with an unsupported error.
 */
#include "agent/runtime/backend_data_path.hpp"

namespace veskaloom::runtime {

BackendDataPath::BackendDataPath(datapath::TunnelTable tunnels, backend::l4::L4Limits limits, u64 seed)
    : backend_(backend::l4::create_l4_backend(std::move(tunnels), std::move(limits), seed, *this)) {}

Result<void> BackendDataPath::open_udp_flow(const backend::l4::UdpFlowRequest&) {
    return Error("game-server sockets are not available", ErrorKind::unsupported);
}

}  // namespace veskaloom::runtime
