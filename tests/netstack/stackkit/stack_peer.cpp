/*
 * Shifts a socket's initial send sequence number and scans all sockets for their earliest timer.
 */
#include "stackkit/stack_peer.hpp"

#include "netstack/stack_socket.hpp"

namespace veskaloom::netstack::test {

void StackPeer::pretend_sent(Stack& stack, SocketHandle socket, u32 bytes) {
    Stack::Socket* s = stack.find(socket);
    if (s == nullptr) return;
    // Unsigned subtraction wraps modulo 2^32, as sequence numbers do.
    s->iss -= bytes;
    s->recover -= bytes;
}

std::optional<u64> StackPeer::earliest_timer_by_scan(const Stack& stack) {
    std::optional<u64> earliest;
    // A deadline of 0 means no timer.
    for (const Stack::Socket& s : stack.sockets_)
        if (const u64 at = s.earliest_deadline(); at != 0 && (!earliest || at < *earliest)) earliest = at;
    return earliest;
}

}  // namespace veskaloom::netstack::test
