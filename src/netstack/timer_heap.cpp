/*
 * Each move of an entry in heap_ is mirrored in position_, so schedule finds an id's entry without
 * a search, and the sifts settle it again after a change.
 */
#include "netstack/timer_heap.hpp"

namespace veskaloom::netstack {

void TimerHeap::schedule(u32 id, u64 at) {
    if (id >= position_.size()) {
        if (at == 0) return;
        position_.resize(std::size_t{id} + 1, absent);
    }
    const u32 position = position_[id];
    if (position == absent) {
        if (at == 0) return;
        heap_.push_back({at, id});
        // Even when the entry stays put, sift_up's final place records its position.
        sift_up(heap_.size() - 1);
        return;
    }
    if (at == 0) {
        remove_at(position);
        return;
    }
    if (heap_[position].at == at) return;
    heap_[position].at = at;
    restore(position);
}

void TimerHeap::remove_at(std::size_t position) {
    position_[heap_[position].id] = absent;
    const Entry last = heap_.back();
    heap_.pop_back();
    // If the removed entry was itself last, place would write past the end and mark its id present
    // again.
    if (position == heap_.size()) return;
    place(position, last);
    restore(position);
}

void TimerHeap::restore(std::size_t position) {
    // A filler from another branch may have to rise: removing 11 from 1, 10, 2, 11, 12, 3 puts 3
    // under 10.
    if (position > 0 && heap_[position].before(heap_[(position - 1) / 2]))
        sift_up(position);
    else
        sift_down(position);
}

void TimerHeap::sift_up(std::size_t position) {
    const Entry entry = heap_[position];
    while (position > 0) {
        const std::size_t parent = (position - 1) / 2;
        if (!entry.before(heap_[parent])) break;
        place(position, heap_[parent]);
        position = parent;
    }
    place(position, entry);
}

void TimerHeap::sift_down(std::size_t position) {
    const Entry entry = heap_[position];
    for (;;) {
        std::size_t child = 2 * position + 1;
        if (child >= heap_.size()) break;
        // The earlier child must rise, or it would end up below its later sibling.
        if (child + 1 < heap_.size() && heap_[child + 1].before(heap_[child])) ++child;
        if (!heap_[child].before(entry)) break;
        place(position, heap_[child]);
        position = child;
    }
    place(position, entry);
}

void TimerHeap::place(std::size_t position, const Entry& entry) {
    heap_[position] = entry;
    position_[entry.id] = static_cast<u32>(position);
}

}  // namespace veskaloom::netstack
