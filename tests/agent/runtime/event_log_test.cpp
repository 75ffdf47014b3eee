/*
 * Tests the in-memory log of UI events: events are pushed through a shared handle, get consecutive
 * sequence numbers and a wall-clock stamp, and are read back with events_after. The log is a ring
 * of 200, so most tests push numbered events and compare the sequence numbers that remain. Further
 * tests cover concurrent pushes and reads, the lifetime of the shared state, the JSON form of an
 * event, and the removal of "not claimed" warnings from a list.
 */
#include "agent/runtime/event_log.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "json/output.hpp"

namespace veskaloom::runtime {
namespace {

using nlohmann::json;

std::vector<u64> seqs(const std::vector<UiEvent>& events) {
    std::vector<u64> out;
    for (const UiEvent& event : events) out.push_back(event.seq);
    return out;
}

std::vector<u64> range(u64 first, u64 last) {
    std::vector<u64> out;
    for (u64 seq = first; seq <= last; ++seq) out.push_back(seq);
    return out;
}

// The number in the text and in the data restarts at 1 on each call, while the log's own seq
// carries on. They agree only for the first call on a new log. The handle can be const because a
// push changes the shared log behind it.
void push_numbered(const EventLog& log, u64 count) {
    for (u64 i = 1; i <= count; ++i)
        push_ui_event(log, "server_added", EventLevel::good, "Server " + std::to_string(i) + " added",
                      json{{"id", std::to_string(i)}});
}

TEST(EventLog, NewLogReadsEmpty) {
    const auto read = events_after(new_event_log(), 0, 200);
    EXPECT_TRUE(read.events.empty());
    EXPECT_EQ(read.last_seq, 0u);
}

TEST(EventLog, KeepsTheLast200AndNeverReusesSeq) {
    const EventLog log = new_event_log();
    push_numbered(log, 250);
    struct Read {
        const char* name;
        u64 after;
        std::size_t limit;
        std::vector<u64> seqs;
    };
    // With 250 pushes into 200 places, seqs 1 to 50 are gone. A read starts at the oldest kept
    // event above `after` and takes up to `limit` from there, so after 10 with limit 5 gives 51 to
    // 55, not the newest five. last_seq stays 250 even when no event is returned.
    const Read reads[] = {
        {"whole_ring", 0, 200, range(51, 250)},
        {"after_a_dropped_event", 10, 5, range(51, 55)},
        {"after_a_kept_event", 100, 3, range(101, 103)},
        {"newest_only", 249, 200, {250}},
        {"nothing_new", 250, 200, {}},
        {"limit_zero", 0, 0, {}},
        {"after_the_future", 1000, 200, {}},
    };
    for (const Read& read : reads) {
        const auto answer = events_after(log, read.after, read.limit);
        EXPECT_EQ(seqs(answer.events), read.seqs) << read.name;
        EXPECT_EQ(answer.last_seq, 250u) << read.name;
    }

    const auto oldest = events_after(log, 0, 1).events.at(0);
    EXPECT_EQ(oldest.kind.word(), "server_added");
    EXPECT_EQ(oldest.level, EventLevel::good);
    EXPECT_EQ(oldest.text, "Server 51 added");
    EXPECT_EQ(oldest.data, (json{{"id", "51"}}));

    // Event 251 pushes out 51, so the ring then holds 52 to 251. A null data value must stay null.
    push_ui_event_static(log, "stopping", EventLevel::info, "Veskaloom is stopping", nullptr);
    const auto after = events_after(log, 0, 200);
    EXPECT_EQ(seqs(after.events), range(52, 251));
    EXPECT_EQ(after.events.back().text, "Veskaloom is stopping");
    EXPECT_TRUE(after.events.back().data.is_null());
}

TEST(EventLog, ReadsAreCopies) {
    const EventLog log = new_event_log();
    push_numbered(log, 3);
    const auto before = events_after(log, 0, 200);
    // After these pushes the log has reached seq 303 and keeps 104 to 303. Events 1 to 3 now exist
    // only in the earlier answer, which must not refer into the ring.
    push_numbered(log, 300);
    ASSERT_EQ(seqs(before.events), range(1, 3));
    EXPECT_EQ(before.events[0].text, "Server 1 added");
    EXPECT_EQ(before.events[0].data, (json{{"id", "1"}}));
    EXPECT_EQ(before.last_seq, 3u);
}

TEST(EventLog, StampsEventsWithTheWallClock) {
    const EventLog log = new_event_log();
    // The stamp is bracketed by two clock readings, since its exact value cannot be known.
    const u64 earliest = unix_ms_at(std::chrono::system_clock::now());
    push_ui_event_static(log, "started", EventLevel::info, "Veskaloom 0.1.0 started",
                         json{{"version", "0.1.0"}});
    const u64 latest = unix_ms_at(std::chrono::system_clock::now());
    const u64 at = events_after(log, 0, 1).events.at(0).at_unix_ms;
    EXPECT_GE(at, earliest);
    EXPECT_LE(at, latest);

    using std::chrono::milliseconds;
    using std::chrono::nanoseconds;
    const std::chrono::system_clock::time_point epoch;
    // The part below a millisecond is dropped, not rounded: rounding would give 1'700'000'001'000.
    // The cast is there because the tick of system_clock differs between platforms.
    EXPECT_EQ(unix_ms_at(epoch + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                     nanoseconds(1'700'000'000'999'999'999))),
              1'700'000'000'999u);
    EXPECT_EQ(unix_ms_at(epoch), 0u);
    // A time before the epoch has a negative count, which would become a huge number as u64; it is
    // clamped to 0.
    EXPECT_EQ(unix_ms_at(epoch - milliseconds(1)), 0u) << "before 1970";
    EXPECT_EQ(unix_ms_at(epoch - std::chrono::hours(24 * 365)), 0u) << "before 1970";
}

// Pushes from many threads through copies of one handle, read at the same time: every read
// sees consecutive seqs ending at its last_seq, and in the end each thread's events are kept
// in the order that thread pushed them.
TEST(EventLog, OneLockSharedAcrossThreads) {
    constexpr int k_writers = 8;
    constexpr int k_pushes = 1000;
    const EventLog log = new_event_log();
    std::atomic<bool> writing{true};
    std::atomic<int> bad_reads{0};

    std::vector<std::thread> readers;
    for (int r = 0; r < 2; ++r) {
        // The handle is captured by value, so each thread uses its own copy of it. The flag and
        // the counter are captured by reference, which holds because the threads are joined before
        // the test returns.
        readers.emplace_back([log, &writing, &bad_reads] {
            u64 seen = 0;
            while (writing.load()) {
                const auto read = events_after(log, 0, 200);
                bool good = read.last_seq >= seen && read.events.size() <= 200;
                // The first event must have seq last_seq - size + 1: with last_seq 250 and 200
                // events that is 51. An empty log passes, as the loop does not run.
                for (std::size_t i = 0; good && i < read.events.size(); ++i)
                    good = read.events[i].seq == read.last_seq - read.events.size() + 1 + i;
                if (!good) ++bad_reads;
                seen = read.last_seq;
            }
        });
    }
    std::vector<std::thread> writers;
    for (int w = 0; w < k_writers; ++w) {
        writers.emplace_back([log, w] {
            for (int i = 0; i < k_pushes; ++i)
                push_ui_event(log, "online", EventLevel::good, "Online through Frankfurt",
                              json{{"thread", w}, {"i", i}});
        });
    }
    for (auto& writer : writers) writer.join();
    // Cleared after the writers are joined, so the readers keep reading during the pushes. Without
    // it the readers would never leave their loop and the joins below would hang.
    writing = false;
    for (auto& reader : readers) reader.join();

    EXPECT_EQ(bad_reads.load(), 0);
    const auto read = events_after(log, 0, 200);
    EXPECT_EQ(read.last_seq, u64{k_writers * k_pushes});
    EXPECT_EQ(seqs(read.events), range(k_writers * k_pushes - 199, k_writers * k_pushes));
    // Starting at -1 lets a thread's event 0 pass the "greater than" check. A thread may have no
    // event among the last 200; its entry then stays -1.
    std::vector<int> last_i(k_writers, -1);
    for (const UiEvent& event : read.events) {
        const int w = event.data["thread"];
        const int i = event.data["i"];
        EXPECT_GT(i, last_i[static_cast<std::size_t>(w)]);
        last_i[static_cast<std::size_t>(w)] = i;
    }
}

TEST(EventLog, HandleKeepsTheLogAlive) {
    std::optional<EventLog> kept;
    {
        const EventLog log = new_event_log();
        // The copy shares the log with the original handle, which is destroyed at the end of this
        // block. The next push must therefore get seq 3 and not start a new count.
        kept = log;
        push_numbered(log, 2);
    }
    push_numbered(*kept, 1);
    EXPECT_EQ(events_after(*kept, 0, 200).last_seq, 3u);
}

TEST(EventJson, KeysInOrderLevelAsWordDataAsHeld) {
    struct Case {
        const char* name;
        UiEvent event;
        const char* json_text;
    };
    // Object data comes out with its keys sorted, whatever order they were given in: to, gap_ms,
    // from becomes from, gap_ms, to. A byte that is not valid UTF-8 becomes U+FFFD, in the text
    // and inside the data alike.
    const Case cases[] = {
        {"problem_with_null_data",
         {7, 1700000000123, "update_needed", EventLevel::problem, "Veskaloom needs an update", nullptr},
         R"({"seq":7,"at_unix_ms":1700000000123,"kind":"update_needed","level":"problem",)"
         R"("text":"Veskaloom needs an update","data":null})"},
        {"object_data_in_byte_order",
         {1, 2, "switched_location", EventLevel::warning, "Switched from A to B",
          json{{"to", "B"}, {"gap_ms", 120}, {"from", "A"}}},
         R"({"seq":1,"at_unix_ms":2,"kind":"switched_location","level":"warning",)"
         R"("text":"Switched from A to B","data":{"from":"A","gap_ms":120,"to":"B"}})"},
        {"bad_utf8_replaced",
         {3, 4, "server_added", EventLevel::good, "Server \xff added", json{{"name", "\xc3"}}},
         R"({"seq":3,"at_unix_ms":4,"kind":"server_added","level":"good",)"
         "\"text\":\"Server \xef\xbf\xbd added\",\"data\":{\"name\":\"\xef\xbf\xbd\"}}"},
        {"info",
         {5, 6, "stopping", EventLevel::info, "Veskaloom is stopping", nullptr},
         R"({"seq":5,"at_unix_ms":6,"kind":"stopping","level":"info","text":"Veskaloom is stopping","data":null})"},
    };
    for (const Case& c : cases) {
        // The opening bracket shows that the writer appends to the string it is given and puts no
        // comma before the event.
        std::string out = "[";
        veskaloom::json::TextWriter writer(out);
        write_ui_event(writer, c.event);
        writer.flush();
        EXPECT_EQ(out, std::string("[") + c.json_text) << c.name;
    }
}

TEST(Warnings, ClaimDropsOnlyTheNotClaimedOnes) {
    struct Case {
        const char* name;
        std::vector<std::string> before;
        std::vector<std::string> after;
    };
    // A warning goes when it contains "not claimed" anywhere, compared byte by byte. A capital N
    // or a second space between the words is enough to keep it.
    const Case cases[] = {
        {"none", {}, {}},
        {"others_kept_in_order",
         {"no PoP to connect to: no PoP list", "this agent is not claimed yet; run `veskaloom claim`",
          "receive buffer is small"},
         {"no PoP to connect to: no PoP list", "receive buffer is small"}},
        {"every_match", {"not claimed", "still not claimed here"}, {}},
        {"case_and_spacing_matter", {"Not claimed", "not  claimed"}, {"Not claimed", "not  claimed"}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> warnings = c.before;
        drop_not_claimed_warnings(warnings);
        EXPECT_EQ(warnings, c.after) << c.name;
    }
}

}  // namespace
}  // namespace veskaloom::runtime
