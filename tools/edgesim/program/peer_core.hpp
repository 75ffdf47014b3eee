#pragma once
// The simulator's PoPs speak the protocol through PopPeer, the pure PoP core; this puts it
// behind the simulator's PopCore and maps the PoP modes onto its handshake answers and flags.

#include <memory>

#include "edgesim/sim/simulator.hpp"

namespace veskaloom::edgesim {

std::unique_ptr<PopCore> make_peer_core(const CoreInputs& inputs);

}  // namespace veskaloom::edgesim
