/*
 * Keeps packets in slots that outlive clearing: the first count_ slots are live, those behind them
 * wait with their old buffers for next_slot.
 */
#include "agent/backend/l4/packet_list.hpp"

#include <algorithm>

namespace veskaloom::backend::l4 {

// The slot may still hold an earlier packet's bytes, so callers overwrite or swap them.
OutgoingPacket& PacketList::next_slot(u16 pop_id) {
    if (count_ == slots_.size()) slots_.emplace_back();
    OutgoingPacket& slot = slots_[count_++];
    slot.pop_id = pop_id;
    return slot;
}

MutableByteView PacketList::append(u16 pop_id, std::size_t size) {
    OutgoingPacket& slot = next_slot(pop_id);
    slot.packet.assign(size, 0);
    return slot.packet;
}

void PacketList::append(u16 pop_id, ByteView packet) {
    next_slot(pop_id).packet.assign(packet.begin(), packet.end());
}

void PacketList::move_from(PacketList& other, std::size_t index, u16 pop_id) {
    // The buffers trade places, so both lists keep theirs for later packets.
    std::swap(next_slot(pop_id).packet, other.slots_[index].packet);
}

// Live packets stay: with count_ 5 and keep 2, five slots remain.
void PacketList::trim(std::size_t keep) {
    if (slots_.size() > std::max(keep, count_)) slots_.resize(std::max(keep, count_));
}

}  // namespace veskaloom::backend::l4
