#pragma once
// Items waiting for their delivery time. Items due at the same time leave in the order they
// were put in, so a path without jitter or reordering keeps its order.

#include <optional>
#include <queue>
#include <span>
#include <utility>
#include <vector>

#include "base/bytes.hpp"

namespace veskaloom::edgesim {

template <typename T>
class DelayLine {
public:
    void push(u64 at, T item) { queue_.push(Waiting{at, next_order_++, std::move(item)}); }

    // One copy of `item` per time, as an impaired path schedules it (none when it is lost).
    void push_copies(std::span<const u64> times, T item) {
        for (std::size_t i = 0; i < times.size(); ++i) {
            if (i + 1 == times.size())
                push(times[i], std::move(item));
            else
                push(times[i], item);
        }
    }

    // The items due at `now`, earliest first.
    std::vector<T> take_due(u64 now) {
        std::vector<T> due;
        while (!queue_.empty() && queue_.top().at <= now) {
            // top() is const; the item is moved out just before pop() discards it.
            due.push_back(std::move(const_cast<Waiting&>(queue_.top()).item));
            queue_.pop();
        }
        return due;
    }

    std::optional<u64> next_due() const {
        if (queue_.empty()) return std::nullopt;
        return queue_.top().at;
    }

    std::size_t size() const { return queue_.size(); }
    void clear() { queue_ = {}; }

private:
    struct Waiting {
        u64 at;
        u64 order;
        T item;
    };
    struct Later {
        bool operator()(const Waiting& a, const Waiting& b) const {
            return a.at != b.at ? a.at > b.at : a.order > b.order;
        }
    };

    std::priority_queue<Waiting, std::vector<Waiting>, Later> queue_;
    u64 next_order_ = 0;
};

}  // namespace veskaloom::edgesim
