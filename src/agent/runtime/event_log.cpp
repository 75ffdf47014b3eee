/*
 * Keeps a bounded queue of events behind one mutex and hands out copies of it. A push stamps the
 * time, takes the next seq under the lock and appends, dropping the oldest event once the ring is
 * full. Readers pass the last seq they know, and its position in the ring is computed rather than
 * searched for, which works because the seqs have no gaps.
 */
#include "agent/runtime/event_log.hpp"

#include <algorithm>
#include <deque>
#include <mutex>

#include "json/output.hpp"

namespace veskaloom::runtime {

struct EventLog::Shared {
    std::mutex mutex;
    // Oldest first; their seqs run without a gap up to last_seq.
    std::deque<UiEvent> ring;
    u64 last_seq = 0;
};

std::string_view event_level_word(EventLevel level) {
    switch (level) {
        case EventLevel::info: return "info";
        case EventLevel::good: return "good";
        case EventLevel::warning: return "warning";
        case EventLevel::problem: return "problem";
    }
    // Reached only by a value outside the four enumerators, such as one cast from a number.
    return "info";
}

EventLog new_event_log() { return EventLog(std::make_shared<EventLog::Shared>()); }

void push_ui_event(const EventLog& log, EventKind kind, EventLevel level, std::string text,
                   json::Value data) {
    // The clock is read outside the lock, so pushes racing on two threads may carry times out
    // of seq order; seq is the order in which they entered the ring.
    UiEvent event{
        0, unix_ms_at(std::chrono::system_clock::now()), kind, level, std::move(text), std::move(data)};
    EventLog::Shared& shared = *log.shared_;
    const std::lock_guard lock(shared.mutex);
    // Numbering and appending happen under the same lock; otherwise two pushes could enter the
    // ring out of seq order and break the arithmetic in events_after.
    event.seq = ++shared.last_seq;
    if (shared.ring.size() == k_event_log_capacity) shared.ring.pop_front();
    shared.ring.push_back(std::move(event));
}

void push_ui_event_static(const EventLog& log, EventKind kind, EventLevel level, std::string_view text,
                          json::Value data) {
    push_ui_event(log, kind, level, std::string(text), std::move(data));
}

EventsAfter events_after(const EventLog& log, u64 after, std::size_t limit) {
    EventLog::Shared& shared = *log.shared_;
    const std::lock_guard lock(shared.mutex);
    // With last_seq 250 and 200 kept events the front is 51. In an empty log it is last_seq + 1,
    // so nothing qualifies.
    const u64 front_seq = shared.last_seq - shared.ring.size() + 1;
    // Counts the kept events the caller already has: with front 51, after 100 skips 50 and after
    // 10 skips none. An after beyond last_seq is capped at the ring's size, which gives an empty
    // list instead of an iterator past the end.
    const auto skipped = static_cast<std::size_t>(
        std::min<u64>(after < front_seq ? 0 : after - front_seq + 1, shared.ring.size()));
    const std::size_t count = std::min(limit, shared.ring.size() - skipped);
    const auto first = shared.ring.begin() + static_cast<std::ptrdiff_t>(skipped);
    return {std::vector<UiEvent>(first, first + static_cast<std::ptrdiff_t>(count)), shared.last_seq};
}

u64 unix_ms_at(std::chrono::system_clock::time_point time) {
    const auto since_epoch = time.time_since_epoch();
    // A negative count cast to u64 would wrap to a huge time.
    if (since_epoch.count() < 0) return 0;
    return static_cast<u64>(std::chrono::floor<std::chrono::milliseconds>(since_epoch).count());
}

void write_ui_event(json::Output& out, const UiEvent& event) {
    out.begin_object();
    out.key("seq");
    out.unsigned_integer(event.seq);
    out.key("at_unix_ms");
    out.unsigned_integer(event.at_unix_ms);
    out.key("kind");
    out.string(event.kind.word());
    out.key("level");
    out.string(event_level_word(event.level));
    out.key("text");
    out.string(event.text);
    out.key("data");
    json::write_value(out, event.data);
    out.end_object();
}

void drop_not_claimed_warnings(std::vector<std::string>& warnings) {
    std::erase_if(warnings,
                  [](const std::string& text) { return text.find("not claimed") != std::string::npos; });
}

}  // namespace veskaloom::runtime
