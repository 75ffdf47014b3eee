/*
 * Makes secret texts and keeps the list of one-time tickets. The public TicketStore methods take
 * the lock and drop expired entries first, so the size limit and the match see only live tickets.
 * drop_expired does not lock and needs mutex_ held.
 */
#include "agent/local/tickets.hpp"

#include <algorithm>
#include <array>

namespace veskaloom::local {

std::optional<std::string> new_secret_text(RandomSource& random) {
    // Each byte becomes two hex digits, so 64 digits need 32 bytes.
    std::array<u8, k_secret_text_size / 2> bytes{};
    if (!random.fill(bytes)) return std::nullopt;
    std::string text = to_hex(bytes);
    secure_wipe(bytes);
    return text;
}

bool is_secret_text(std::string_view text) {
    return text.size() == k_secret_text_size && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

void TicketStore::add(std::string text, u64 now_ms) {
    const std::lock_guard lock(mutex_);
    drop_expired(now_ms);
    if (tickets_.size() >= k_max_tickets) tickets_.erase(tickets_.begin());
    tickets_.push_back({std::move(text), now_ms});
}

bool TicketStore::redeem(std::string_view presented, u64 now_ms) {
    const std::lock_guard lock(mutex_);
    drop_expired(now_ms);
    std::optional<std::size_t> matched;
    for (std::size_t i = 0; i < tickets_.size(); ++i) {
        const std::string& text = tickets_[i].text;
        if (text.size() == presented.size() && constant_time_equal(as_bytes(text), as_bytes(presented)))
            matched = i;
    }
    if (!matched) return false;
    tickets_.erase(tickets_.begin() + static_cast<std::ptrdiff_t>(*matched));
    return true;
}

void TicketStore::drop_expired(u64 now_ms) {
    std::erase_if(tickets_, [now_ms](const SessionTicket& ticket) {
        // A clock reading before the issue time counts as age 0, since the unsigned subtraction
        // would wrap. At 599999 ms the ticket stays, at 600000 ms it goes.
        const u64 age_ms = now_ms > ticket.issued_ms ? now_ms - ticket.issued_ms : 0;
        return age_ms / 1000 >= k_ticket_lifetime_s;
    });
}

}  // namespace veskaloom::local
