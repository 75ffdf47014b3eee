#pragma once
// The secrets of the local app: the app token, and the one-time tickets that a page link
// carries instead of it. Each is 32 random bytes written as 64 lowercase hex digits, and is
// only ever compared in constant time.

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "base/random.hpp"

namespace veskaloom::local {

inline constexpr std::size_t k_secret_text_size = 64;
inline constexpr std::size_t k_max_tickets = 16;
inline constexpr u64 k_ticket_lifetime_s = 600;

// 32 bytes of `random` as 64 lowercase hex digits; none when the source fails.
std::optional<std::string> new_secret_text(RandomSource& random);

// Exactly 64 characters, each one of 0-9 and a-f.
bool is_secret_text(std::string_view text);

// One one-time ticket: its text and when it was issued, in monotonic milliseconds.
struct SessionTicket {
    std::string text;
    u64 issued_ms = 0;
};

// The tickets that are out, oldest first: at most 16, each valid once, for 600 s. Safe from any
// thread; its lock is held only for a few list operations, never across a wait.
class TicketStore {
public:
    // Drops the expired tickets, then the oldest one when 16 remain, and adds `text`.
    void add(std::string text, u64 now_ms);

    // Takes a ticket that matches `presented` exactly and has not expired out of the store, so
    // it can never be used again. Every ticket is compared, in time that depends only on the
    // lengths, so the time taken does not tell which one matched or where texts differ.
    bool redeem(std::string_view presented, u64 now_ms);

private:
    // A ticket expires when its age in whole seconds reaches 600.
    void drop_expired(u64 now_ms);

    std::mutex mutex_;
    std::vector<SessionTicket> tickets_;
};

}  // namespace veskaloom::local
