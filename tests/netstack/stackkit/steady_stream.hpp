#pragma once
// One established connection driven in its steady state by a peer that allocates nothing: the
// stack's output lands in one fixed buffer, and the peer's segments are made once and edited in
// place. The benchmark times these loops; the tests count their heap allocations.

#include <array>
#include <vector>

#include "base/bytes.hpp"
#include "netstack/stack.hpp"

namespace veskaloom::netstack::test {

// Keeps only the latest packet the stack sent.
class LastPacketDevice final : public Device {
public:
    MutableByteView transmit(std::size_t length) override {
        length_ = length;
        return MutableByteView(buffer_).first(length);
    }
    ByteView last() const { return ByteView(buffer_).first(length_); }

private:
    std::array<u8, 65536> buffer_{};
    std::size_t length_ = 0;
};

inline constexpr Ipv4Endpoint k_steady_peer{{198, 51, 100, 7}, 40000};
inline constexpr Ipv4Endpoint k_steady_local{{203, 0, 113, 9}, 25565};
inline constexpr std::size_t k_steady_mss = 1360;

struct Established {
    u32 peer_next;
    u32 stack_next;
};

// Listens on `socket` for `from` and completes a handshake with MSS 1360 and window scaling.
Established establish(Stack& stack, const LastPacketDevice& device, SocketHandle socket,
                      const Ipv4Endpoint& from, u32 isn);

// A connection in ESTABLISHED with the peer, over caller buffers of the given sizes.
class SteadyConnection {
public:
    TcpState state() const { return stack_.state(socket_); }

protected:
    SteadyConnection(std::size_t receive_size, std::size_t send_size);

    LastPacketDevice device_;
    ByteBuffer receive_buffer_;
    ByteBuffer send_buffer_;
    Stack stack_;
    SocketHandle socket_;
    Established established_;
};

// The peer sends batches of full segments in order; the stack acknowledges each one and its
// owner reads everything at once.
class SteadyReceive : public SteadyConnection {
public:
    static constexpr std::size_t k_batch = 64;

    SteadyReceive();
    // Delivers one batch; gives the payload bytes the owner read.
    std::size_t run_batch();

private:
    std::vector<ByteBuffer> packets_;
};

// The owner keeps the send buffer full; the peer acknowledges every segment as it arrives.
class SteadySend : public SteadyConnection {
public:
    struct Round {
        std::size_t bytes = 0;  // payload
        std::size_t segments = 0;
    };

    SteadySend();
    // Fills the send buffer and sends all of it, then lets a millisecond pass.
    Round run_round();

private:
    ByteBuffer ack_;
    ByteBuffer data_;
    u32 acked_ = 0;
    u64 now_ = 0;
};

}  // namespace veskaloom::netstack::test
