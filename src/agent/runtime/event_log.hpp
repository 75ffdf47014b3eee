#pragma once
// The user-facing events of one agent run: short sentences with a kind word and a level, which
// the app lists as recent events and a bug report carries. The last 200 are kept in memory;
// nothing is kept on disk.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "json/output.hpp"

namespace veskaloom::runtime {

enum class EventLevel : u8 { info = 0, good = 1, warning = 2, problem = 3 };

// "info", "good", "warning" or "problem".
std::string_view event_level_word(EventLevel level);

// What happened, as a snake_case word the app may react to ("started", "server_added", ...).
// Made only from a string literal, so the word lives as long as the program; a word that is
// not lower-case letters, digits and single underscores does not compile.
class EventKind {
public:
    template <std::size_t N>
    consteval EventKind(const char (&word)[N]) : word_(word, N - 1) {
        if (!is_snake_case(word_)) throw "an event kind is a snake_case word";
    }

    std::string_view word() const { return word_; }
    bool operator==(const EventKind& other) const { return word_ == other.word_; }

private:
    static constexpr bool is_snake_case(std::string_view word) {
        if (word.empty() || word.front() == '_' || word.back() == '_') return false;
        char previous = 0;
        for (char c : word) {
            const bool letter_or_digit = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
            if (!letter_or_digit && !(c == '_' && previous != '_')) return false;
            previous = c;
        }
        return true;
    }

    std::string_view word_;
};

struct UiEvent {
    // 1 for the first event of the run, one more for each further one; never reused.
    u64 seq = 0;
    // Wall-clock time of the push, in milliseconds since the Unix epoch.
    u64 at_unix_ms = 0;
    EventKind kind;
    EventLevel level = EventLevel::info;
    // One sentence for the user.
    std::string text;
    // Details as an object of named fields, or null.
    json::Value data;
};

inline constexpr std::size_t k_event_log_capacity = 200;

struct EventsAfter {
    // Copies of the kept events whose seq is above `after`, oldest first.
    std::vector<UiEvent> events;
    // The seq of the newest event pushed so far (0 before the first), read with the events.
    u64 last_seq = 0;
};

// A shared handle to the run's event log; every copy refers to the same log, which lives as
// long as its last handle. Safe to use from any thread: one lock guards the ring, held only to
// add or copy events.
class EventLog {
private:
    struct Shared;
    explicit EventLog(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
    std::shared_ptr<Shared> shared_;

    friend EventLog new_event_log();
    friend void push_ui_event(const EventLog& log, EventKind kind, EventLevel level, std::string text,
                              json::Value data);
    friend EventsAfter events_after(const EventLog& log, u64 after, std::size_t limit);
};

// An empty log whose first event will get seq 1.
EventLog new_event_log();

// Adds an event stamped with the wall clock and the next seq; when the log holds 200 events the
// oldest goes. Never fails.
void push_ui_event(const EventLog& log, EventKind kind, EventLevel level, std::string text, json::Value data);
// The same for a fixed sentence, copied into the event.
void push_ui_event_static(const EventLog& log, EventKind kind, EventLevel level, std::string_view text,
                          json::Value data);

// At most `limit` events after `after` (the oldest of them when more qualify). A client that
// passes the largest seq it has seen gets every event once, except those pushed and pushed out
// again between two reads (more than 200 new ones), which are missing without a mark.
EventsAfter events_after(const EventLog& log, u64 after, std::size_t limit);

// Milliseconds since the Unix epoch of a wall-clock reading, rounded down; 0 before 1970.
u64 unix_ms_at(std::chrono::system_clock::time_point time);

// Writes the event with the keys "seq", "at_unix_ms", "kind", "level" (its word), "text" and
// "data" in this order. Text that is not UTF-8 is written with U+FFFD in place of the bad bytes.
void write_ui_event(json::Output& out, const UiEvent& event);

// Once the agent is claimed, the runtime's start-up warnings that asked for a claim no longer
// apply: removes every text containing "not claimed", keeping the others in order.
void drop_not_claimed_warnings(std::vector<std::string>& warnings);

}  // namespace veskaloom::runtime
