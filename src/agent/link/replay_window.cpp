#include <algorithm>

#include "agent/link/link.hpp"

namespace veskaloom::link {

ReplayCheck replay_window_check(ReplayWindows& windows, u64 sequence) {
    const u8 lane = proto::sequence_lane(sequence);
    if (lane > 1) return ReplayCheck::lane_above_one;
    const u64 counter = proto::sequence_counter(sequence);
    if (counter == 0) return ReplayCheck::counter_zero;

    ReplayWindow& window = windows[lane];
    const u64 word = counter >> 6;
    const u64 bit = u64{1} << (counter & 63);
    if (counter > window.highest) {
        // Words between the old highest and the new one hold counters never seen; a jump of a
        // whole ring or more clears it all.
        const u64 highest_word = window.highest >> 6;
        const u64 to_clear = std::min<u64>(word - highest_word, ReplayWindow::k_words);
        for (u64 i = 1; i <= to_clear; ++i) window.ring[(highest_word + i) % ReplayWindow::k_words] = 0;
        window.highest = counter;
        window.ring[word % ReplayWindow::k_words] |= bit;
        return ReplayCheck::accepted;
    }
    if (window.highest - counter >= ReplayWindow::k_reach) return ReplayCheck::too_old;
    u64& slot = window.ring[word % ReplayWindow::k_words];
    if ((slot & bit) != 0) return ReplayCheck::duplicate;
    slot |= bit;
    return ReplayCheck::accepted;
}

}  // namespace veskaloom::link
