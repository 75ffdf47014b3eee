/*
 * Finds out what a local TCP target is by connecting to it, sending a join request and judging the
 * head of the reply. probe_local_target makes the first connection on the caller's thread, so an
 * unreachable target is reported before any thread starts. Two detached threads then try plain
 * HTTP and TLS and post their answers to a shared AnswerBox, on which the caller waits for the
 * first decisive one. An inconclusive answer only counts towards both being finished.
 */
#include "agent/guard/probe.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "agent/datapath/proxy_header.hpp"
#include "agent/guard/reply_reader.hpp"
#include "base/log.hpp"
#include "base/log_targets.hpp"
#include "base/utf8.hpp"

namespace veskaloom::guard {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view k_log_target = log::k_guard_target;

// Raised before a thread is created and lowered after it has posted, so a probe that is just
// starting is already counted.
std::atomic<std::size_t> running_threads{0};

// Bytes of multi-byte UTF-8 characters lie outside A to Z and stay as they are.
std::string lower_ascii(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// Counts the bytes that are not continuation bytes (10xxxxxx), so a two-byte character counts
// once.
std::size_t character_count(std::string_view utf8) {
    return static_cast<std::size_t>(
        std::count_if(utf8.begin(), utf8.end(), [](char c) { return (static_cast<u8>(c) & 0xc0) != 0x80; }));
}

// The pieces of `text` between occurrences of `separator`.
std::vector<std::string_view> split(std::string_view text, std::string_view separator) {
    // The result has at least one piece, even for empty text, so callers may use front(). The
    // pieces point into text, which must outlive them, and separator must not be empty or the
    // search would not advance.
    std::vector<std::string_view> pieces;
    for (std::size_t at = 0;;) {
        const std::size_t next = text.find(separator, at);
        pieces.push_back(
            text.substr(at, next == std::string_view::npos ? std::string_view::npos : next - at));
        if (next == std::string_view::npos) return pieces;
        at = next + separator.size();
    }
}

// For "http/1.1 200 ok" the part between the first two spaces is "200". The length test runs
// first, so front() is not called on an empty status.
bool status_is_success(std::string_view status_line) {
    const std::size_t space = status_line.find(' ');
    if (space == std::string_view::npos) return false;
    const std::string_view rest = status_line.substr(space + 1);
    const std::string_view status = rest.substr(0, rest.find(' '));
    return character_count(status) == 3 && status.front() == '2';
}

// Answers shared between a probe and its two threads; whoever finishes last frees it.
struct AnswerBox {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<ProbeAnswer> answers;
    // Counts every post, inconclusive ones too, so the waiter can tell when nothing more will
    // come.
    int finished = 0;

    void post(ProbeAnswer answer) {
        {
            // The lock ends with this block, before the notification, so a woken waiter need not
            // block on the mutex.
            std::lock_guard lock(mutex);
            answers.push_back(answer);
            ++finished;
        }
        changed.notify_all();
    }
};

// Each path posts one answer, including a failed thread start, because the waiter counts on two.
// The thread holds its own reference to the box, which therefore survives a caller that has
// already returned.
template <typename Work>
void start_probe_thread(std::shared_ptr<AnswerBox> box, Work work) {
    ++running_threads;
    try {
        std::thread([box, work = std::move(work)]() mutable {
            ProbeAnswer answer = ProbeAnswer::inconclusive;
            // An exception leaving a thread function would end the whole process, so it becomes an
            // inconclusive answer here.
            try {
                answer = work();
            } catch (const std::exception& error) {
                VK_ERROR(k_log_target, "probe thread failed", {"error", error.what()});
            } catch (...) {
                VK_ERROR(k_log_target, "probe thread failed");
            }
            box->post(answer);
            --running_threads;
        }).detach();
    } catch (const std::system_error& error) {
        // No thread: this probe connection has nothing to say.
        VK_ERROR(k_log_target, "cannot start a probe thread", {"error", error.what()});
        // This runs on the caller's thread and takes the box's mutex, so the caller must not hold
        // that mutex while starting threads.
        box->post(ProbeAnswer::inconclusive);
        --running_threads;
    }
}

}  // namespace

ProbeAnswer is_join_api_response(ByteView reply) {
    // begins_like_http1 also accepts a shorter beginning, even an empty reply, so the length has
    // to be checked as well.
    if (reply.size() < k_http1_prefix.size() || !begins_like_http1(reply)) return ProbeAnswer::inconclusive;
    // Lower case makes the header comparisons below ignore case. The lines are views into this
    // string, so it must stay unchanged while they are used.
    const std::string text = lower_ascii(utf8_lossy(as_text(reply)));
    const std::vector<std::string_view> lines = split(text, "\r\n");
    const bool success = status_is_success(lines.front());
    bool html = false;
    // Skips the status line and stops at the empty line that ends the headers, so body text is not
    // taken for a header.
    for (std::size_t i = 1; i < lines.size() && !lines[i].empty(); ++i) {
        const std::size_t colon = lines[i].find(':');
        if (colon == std::string_view::npos) continue;
        const std::string_view name = trim_white_space(lines[i].substr(0, colon));
        const std::string_view value = trim_white_space(lines[i].substr(colon + 1));
        // Matching only the start also covers values with parameters, such as "text/html;
        // charset=utf-8".
        if (name == "content-type" && value.starts_with("text/html")) html = true;
    }
    return success && !html ? ProbeAnswer::join_api : ProbeAnswer::not_join_api;
}

Result<platform::TcpStream> connect_local_target(const GuardTarget& target) {
    Ipv4Endpoint address = target.local;
    if (address.address.is_unspecified()) address.address = Ipv4Address(127, 0, 0, 1);
    platform::TcpStream stream = VK_TRY(platform::TcpStream::connect(address, k_probe_connect_timeout_ms));
    VK_TRY(stream.write_all(datapath::probe_proxy_header(target.proxy)));
    return stream;
}

// The deadline starts here and not at the first read, so time spent sending the request uses up
// part of the window.
DeadlineStream::DeadlineStream(platform::TcpStream stream)
    : stream_(std::move(stream)),
      deadline_(Clock::now() + std::chrono::milliseconds(k_probe_read_window_ms)) {
    (void)stream_.set_send_timeout(k_probe_write_timeout_ms);
}

Result<std::size_t> DeadlineStream::read(MutableByteView buffer) {
    const auto left = deadline_ - Clock::now();
    if (left <= Clock::duration::zero()) return Error("timed out", ErrorKind::timed_out);
    // Each read gets only the time that is left, so a target that sends byte by byte cannot
    // stretch the window. Rounding up keeps the timeout at 1 ms or more: 0.4 ms left becomes 1,
    // not 0.
    const auto left_ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    VK_TRY(stream_.set_receive_timeout(static_cast<u64>(left_ms)));
    return stream_.read_some(buffer);
}

Result<void> DeadlineStream::write_all(ByteView bytes) { return stream_.write_all(bytes); }

ProbeAnswer probe_http_join(platform::TcpStream stream) {
    DeadlineStream deadline_stream(std::move(stream));
    if (!deadline_stream.write_all(as_bytes(k_probe_request))) return ProbeAnswer::inconclusive;
    // An error and the end of the stream both just stop the reading; what arrived before is still
    // classified.
    const ByteBuffer reply = read_reply_head([&](MutableByteView chunk) -> std::optional<std::size_t> {
        auto got = deadline_stream.read(chunk);
        if (!got) return std::nullopt;
        return *got;
    });
    return is_join_api_response(reply);
}

ProbeOutcome probe_local_target(const GuardTarget& target) {
    auto first = connect_local_target(target);
    if (!first) {
        const ErrorKind kind = first.error().kind();
        // Timeouts are kept apart from other failures because TargetGuard lets an earlier pass
        // survive a timeout, but not a failure.
        return kind == ErrorKind::timed_out || kind == ErrorKind::would_block
                   ? ProbeOutcome::connect_timed_out
                   : ProbeOutcome::connect_failed;
    }
    auto box = std::make_shared<AnswerBox>();
    start_probe_thread(
        box, [stream = first.release_value()]() mutable { return probe_http_join(std::move(stream)); });
    // Copies target, since the thread may outlive the caller's reference. A failed second
    // connection is inconclusive, because the first has already shown that the target accepts TCP.
    start_probe_thread(box, [target] {
        auto second = connect_local_target(target);
        if (!second) return ProbeAnswer::inconclusive;
        return probe_https_join(second.release_value());
    });

    // Fixed once, so wake-ups do not extend the wait. It leaves 200 ms beyond the 1000 ms read
    // window.
    const auto deadline = Clock::now() + std::chrono::milliseconds(k_probe_wait_ms);
    std::unique_lock lock(box->mutex);
    std::size_t seen = 0;
    while (true) {
        // seen survives the wake-ups, so each answer is judged once, in posting order. A
        // not_join_api answer is decisive too and ends the wait without the other thread.
        for (; seen < box->answers.size(); ++seen)
            if (box->answers[seen] != ProbeAnswer::inconclusive)
                return box->answers[seen] == ProbeAnswer::join_api ? ProbeOutcome::join_api
                                                                   : ProbeOutcome::answering;
        // The 2 must match the number of start_probe_thread calls above.
        if (box->finished == 2) return ProbeOutcome::answering;
        // An answer may be posted just as the wait times out, so the loop gives up only if nothing
        // unseen is in the box.
        if (box->changed.wait_until(lock, deadline) == std::cv_status::timeout && seen == box->answers.size())
            return ProbeOutcome::answering;
    }
}

std::size_t probe_threads_running() { return running_threads.load(); }

}  // namespace veskaloom::guard
