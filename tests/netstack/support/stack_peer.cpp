/*
 * Moves a socket's `iss` and `recover` back by the same byte count; an unknown handle changes
 * nothing.
 */
#include "support/stack_peer.hpp"

#include "netstack/stack_socket.hpp"

namespace veskaloom::netstack::testing {

void StackPeer::pretend_sent(Stack& stack, SocketHandle socket, u32 bytes) {
    Stack::Socket* s = stack.find(socket);
    if (s == nullptr) return;
    s->iss -= bytes;
    s->recover -= bytes;
}

}  // namespace veskaloom::netstack::testing
