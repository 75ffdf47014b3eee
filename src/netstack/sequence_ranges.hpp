#pragma once
// A few disjoint ranges [begin, end) of sequence space, kept sorted and merged: the receiver's
// out-of-order data and the sender's SACK scoreboard (RFC 2018). Fixed room; when a new range
// finds none, the range furthest ahead is forgotten, since the peer sends or reports it again.

#include <algorithm>
#include <array>
#include <span>

#include "netstack/sequence.hpp"

namespace veskaloom::netstack {

struct SequenceRange {
    u32 begin = 0;
    u32 end = 0;
    u32 length() const { return end - begin; }
    bool operator==(const SequenceRange&) const = default;
};

template <std::size_t Room>
class SequenceRanges {
public:
    std::span<const SequenceRange> ranges() const { return std::span(ranges_).first(count_); }
    bool empty() const { return count_ == 0; }
    const SequenceRange& front() const { return ranges_[0]; }
    void clear() { count_ = 0; }

    // Adds [begin, end), merged with every range it overlaps or touches.
    void add(u32 begin, u32 end) {
        if (!seq_lt(begin, end)) return;
        std::array<SequenceRange, Room + 1> merged{};
        std::size_t count = 0;
        bool placed = false;
        for (const SequenceRange& range : ranges()) {
            if (seq_lt(range.end, begin)) {
                merged[count++] = range;
            } else if (seq_lt(end, range.begin)) {
                if (!placed) merged[count++] = {begin, end};
                placed = true;
                merged[count++] = range;
            } else {
                if (seq_lt(range.begin, begin)) begin = range.begin;
                if (seq_gt(range.end, end)) end = range.end;
            }
        }
        if (!placed) merged[count++] = {begin, end};
        count_ = std::min(count, Room);
        std::copy_n(merged.begin(), count_, ranges_.begin());
    }

    // Forgets everything before `seq`, cutting a range that straddles it.
    void trim_front(u32 seq) {
        std::size_t gone = 0;
        while (gone < count_ && seq_le(ranges_[gone].end, seq)) ++gone;
        std::copy(ranges_.begin() + static_cast<long>(gone), ranges_.begin() + static_cast<long>(count_),
                  ranges_.begin());
        count_ -= gone;
        if (count_ > 0 && seq_lt(ranges_[0].begin, seq)) ranges_[0].begin = seq;
    }

    // The bytes of [begin, end) that the ranges cover.
    u32 covered(u32 begin, u32 end) const {
        u32 bytes = 0;
        for (const SequenceRange& range : ranges()) {
            const u32 from = seq_gt(range.begin, begin) ? range.begin : begin;
            const u32 to = seq_lt(range.end, end) ? range.end : end;
            if (seq_lt(from, to)) bytes += to - from;
        }
        return bytes;
    }

    // RFC 6675 IsLost over a SACK scoreboard: an unSACKed byte counts as lost once `threshold`
    // ranges, or more than threshold - 1 segments of bytes, lie SACKed above it. Every unSACKed
    // byte from `floor` to the sequence returned is lost; `floor` when none is.
    u32 lost_boundary(u32 floor, u32 mss, u32 threshold) const {
        u64 bytes = 0;
        for (std::size_t i = count_, ranges_above = 1; i-- > 0; ++ranges_above) {
            bytes += ranges_[i].length();
            if (ranges_above >= threshold || bytes > u64{threshold - 1} * mss) return ranges_[i].begin;
        }
        return floor;
    }

private:
    std::array<SequenceRange, Room> ranges_{};
    std::size_t count_ = 0;
};

}  // namespace veskaloom::netstack
