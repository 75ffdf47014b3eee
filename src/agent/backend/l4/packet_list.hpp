#pragma once
// A list of IPv4 packets, each with the PoP whose link it concerns, filled and then taken whole.
// Clearing keeps every buffer for the packets that follow, so a list in steady use allocates
// nothing.

#include <span>
#include <vector>

#include "base/bytes.hpp"

namespace veskaloom::backend::l4 {

// A packet for the links: the PoP whose link the flow's player last used (0: any link).
struct OutgoingPacket {
    u16 pop_id = 0;
    ByteBuffer packet;
    bool operator==(const OutgoingPacket&) const = default;
};

class PacketList {
public:
    // Appends a packet of `size` bytes (zero-filled), for the caller to write.
    MutableByteView append(u16 pop_id, std::size_t size);
    void append(u16 pop_id, ByteView packet);
    // Takes the first packet of `other` into this list without copying its bytes.
    void move_from(PacketList& other, std::size_t index, u16 pop_id);

    std::span<const OutgoingPacket> packets() const { return {slots_.data(), count_}; }
    std::span<OutgoingPacket> packets() { return {slots_.data(), count_}; }
    std::size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }
    void clear() { count_ = 0; }
    // Frees the buffers beyond the first `keep`, after a burst has passed.
    void trim(std::size_t keep);

private:
    OutgoingPacket& next_slot(u16 pop_id);

    std::vector<OutgoingPacket> slots_;
    std::size_t count_ = 0;
};

}  // namespace veskaloom::backend::l4
