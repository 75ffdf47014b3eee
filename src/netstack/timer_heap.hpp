#pragma once
// The earliest deadline of each of many timer owners, kept in an indexed binary min-heap: a
// deadline moves in O(log n) and the due ones are found at the top, so a loop with thousands of
// idle owners touches only the few whose time has come. Owners are small dense ids (socket
// slots); ties go to the lower id.

#include <vector>

#include "base/bytes.hpp"

namespace veskaloom::netstack {

class TimerHeap {
public:
    // Sets the deadline of `id`, replacing the one it had; 0 takes it out.
    void schedule(u32 id, u64 at);

    bool empty() const { return heap_.empty(); }
    // The earliest deadline and whose it is; only when not empty.
    u64 earliest_deadline() const { return heap_.front().at; }
    u32 earliest_id() const { return heap_.front().id; }
    std::size_t size() const { return heap_.size(); }

private:
    struct Entry {
        u64 at;
        u32 id;
        bool before(const Entry& other) const { return at != other.at ? at < other.at : id < other.id; }
    };
    static constexpr u32 absent = ~u32{0};

    void remove_at(std::size_t position);
    // Moves the entry at `position` up or down to where it belongs.
    void restore(std::size_t position);
    void sift_up(std::size_t position);
    void sift_down(std::size_t position);
    void place(std::size_t position, const Entry& entry);

    std::vector<Entry> heap_;
    std::vector<u32> position_;  // by id; `absent` when it has no deadline
};

}  // namespace veskaloom::netstack
