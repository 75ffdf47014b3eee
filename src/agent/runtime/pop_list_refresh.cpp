/*
 * Keeps the runtime's PoP list current by asking the configured mirrors, then the hosts of the
 * list in use, for one with a newer serial. refresh_pop_list only starts the job; its outcome
 * comes back later through on_pop_list_fetched, and pop_list_fetching_ spans the two so that
 * fetches never overlap.
 */
#include "agent/runtime/pop_list_refresh.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "agent/poplist/pop_cache.hpp"
#include "agent/runtime/agent_runtime.hpp"
#include "base/log.hpp"
#include "base/overloaded.hpp"

namespace veskaloom::runtime {

namespace {

// The text goes into a URL unescaped, so characters such as '/', '?' and '@' that would change its
// meaning are refused; ':' lets a port through, as in "host:8443". The empty text needs its own
// test because all_of holds for an empty range.
bool is_host_text(std::string_view text) {
    if (text.empty() || text.size() > k_max_pop_host_text) return false;
    return std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
               c == '.' || c == ':';
    });
}

}  // namespace

std::vector<std::string> pop_list_urls(std::span<const std::string> configured,
                                       const poplist::PopList* in_use) {
    std::vector<std::string> urls(configured.begin(), configured.end());
    if (!in_use) return urls;
    for (const poplist::PopEntry& entry : in_use->entries)
        if (is_host_text(entry.spare))
            urls.push_back(fmt::format("https://{}{}", entry.spare, k_pop_list_service_path));
    return urls;
}

void AgentRuntime::refresh_pop_list(u64 now) {
    if (now < next_pop_list_refresh_ || pop_list_fetching_) return;
    // Set before the checks below, so a pass that finds no keys or an unsigned list also waits out
    // the whole interval.
    next_pop_list_refresh_ = now + k_pop_list_refresh_ms;
    if (pop_list_keys_.empty()) return;
    // A list without its signed form (an unsigned test list) cannot be refreshed.
    if (pop_list_ && !pop_list_->signed_list) return;
    std::vector<std::string> urls =
        pop_list_urls(config_.poplist.mirrors, pop_list_ ? &pop_list_->list : nullptr);
    if (urls.empty()) return;
    pop_list_fetching_ = true;
    jobs_.fetch_pop_list(std::move(urls), pop_list_keys_, pop_list_ ? pop_list_->list.serial : 0);
}

void AgentRuntime::on_pop_list_fetched(PopListFetched fetched) {
    // Cleared whatever the outcome. A failure leaves next_pop_list_refresh_ alone, so the retry
    // comes at the next due time, not at once.
    pop_list_fetching_ = false;
    std::visit(
        Overloaded{
            [](const PopListFetched::Failed& failed) {
                VK_INFO(k_log_target, fmt::format("PoP list refresh failed (will retry): {}", failed.error));
            },
            [](const PopListFetched::UpToDate&) { VK_DEBUG(k_log_target, "PoP list is up to date"); },
            [&](PopListFetched::Newer& newer) {
                poplist::LoadedPopList& list = newer.list;
                VK_INFO(k_log_target, "newer PoP list accepted", {"serial", list.list.serial},
                        {"source", list.source});
                // A failed save only warns: the new list is still put to use, just not kept on
                // disk.
                if (Result<void> saved = poplist::save_pop_cache(paths_.state_dir, list, unix_secs()); !saved)
                    VK_WARN(k_log_target,
                            fmt::format("cannot save the PoP list cache: {}", saved.error().to_string()));
                link_manager_.replace_pops(linkmgr::make_pop_table(list.list, list.ports));
                // Must come last, since the save and the PoP table above still read from `list`.
                pop_list_ = std::move(list);
            },
        },
        fetched.outcome);
}

}  // namespace veskaloom::runtime
