#pragma once
// Reaches into the stack's sockets, so that a scripted test can put a connection where it would
// otherwise be only after gigabytes, and check the stack's timer bookkeeping against its sockets.

#include "netstack/stack.hpp"

namespace veskaloom::netstack::test {

struct StackPeer {
    // As if `bytes` more had been sent and acknowledged without a loss since the handshake: the
    // socket's initial send sequence number moves back by that much, and with it recover, which
    // starts there (RFC 6582); the sequence numbers on the wire stay as they are.
    static void pretend_sent(Stack& stack, SocketHandle socket, u32 bytes);
    // The earliest timer of any socket, found by looking at every one.
    static std::optional<u64> earliest_timer_by_scan(const Stack& stack);
};

}  // namespace veskaloom::netstack::test
