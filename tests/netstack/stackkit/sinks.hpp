#pragma once
// In-process ends for connections accepted by the TUN harness, standing in for the data path.

#include <sodium.h>

#include <string>

#include "base/bytes.hpp"
#include "base/random.hpp"
#include "stackkit/tun_harness.hpp"

namespace veskaloom::netstack::test {

// BLAKE2b over a byte stream, as hex.
class StreamHash {
public:
    StreamHash() { crypto_generichash_init(&state_, nullptr, 0, 32); }
    void update(ByteView bytes) { crypto_generichash_update(&state_, bytes.data(), bytes.size()); }
    std::string hex() {
        u8 out[32];
        crypto_generichash_final(&state_, out, sizeof out);
        return to_hex(out);
    }

private:
    crypto_generichash_state state_;
};

inline ByteBuffer random_bytes(std::size_t size, u64 seed) {
    ByteBuffer bytes(size);
    SeededRandom random(seed);
    (void)random.fill(bytes);
    return bytes;
}

inline std::string hash_of(ByteView bytes) {
    StreamHash hash;
    hash.update(bytes);
    return hash.hex();
}

// Reads everything (unless paused) into a hash, sends a given byte string, and closes once
// it has sent it all and the peer has closed (or at once, when close_after_send is set).
class BridgeSink final : public Sink {
public:
    BridgeSink(ByteBuffer to_send = {}, bool close_after_send = false, bool echo = false)
        : to_send_(std::move(to_send)), close_after_send_(close_after_send), echo_(echo) {}

    void pump(Stack& stack, SocketHandle socket) override {
        while (!paused) {
            const ByteView front = stack.receive_front(socket);
            if (front.empty()) break;
            std::size_t take = front.size();
            if (echo_) {
                take = stack.send(socket, front);
                if (take == 0) break;
            }
            hash_.update(front.first(take));
            received += take;
            stack.consume(socket, take);
        }
        if (sent < to_send_.size()) sent += stack.send(socket, ByteView(to_send_).subspan(sent));
        const TcpState state = stack.state(socket);
        const bool peer_closed = state == TcpState::close_wait;
        if (!closed && sent == to_send_.size() &&
            (close_after_send_ || (peer_closed && stack.receive_fill(socket) == 0))) {
            stack.close(socket);
            closed = true;
        }
    }

    std::string received_hash() { return hash_.hex(); }

    bool paused = false;
    bool closed = false;
    std::size_t received = 0;
    std::size_t sent = 0;

private:
    ByteBuffer to_send_;
    bool close_after_send_;
    bool echo_;
    StreamHash hash_;
};

}  // namespace veskaloom::netstack::test
