/*
 * Holds the state that front connections and lookups share, under two independent locks. The PoP
 * table is immutable once published: readers take a counted reference and a replacement swaps the
 * pointer, so a running measurement keeps the table it began with. The latest front way lives
 * beside a count of open connections, raised on publishing and lowered by each FrontConnection's
 * destructor.
 */
#include "agent/boost/way_prober.hpp"

#include "base/log.hpp"

namespace veskaloom::boost {

// A change in saved_ms alone does not make a different route.
bool different_route(const FoundWay& a, const FoundWay& b) {
    return a.entry_pop != b.entry_pop || a.usual_pop != b.usual_pop || a.home_pop != b.home_pop;
}

void log_way_taken(std::string_view target, std::string_view message, const FoundWay& way) {
    if (way.saved_ms)
        VK_INFO(target, message, {"pop", way.entry_pop}, {"saved_ms", *way.saved_ms});
    else
        VK_INFO(target, message, {"pop", way.entry_pop});
}

WayProber::WayProber(std::optional<u16> port)
    : http(api::api_http_agent(k_lookup_time_limit)),
      probe_port(port),
      table_(std::make_shared<const PopTable>()) {}

std::shared_ptr<WayProber> new_way_prober(std::optional<u16> probe_port) {
    return std::make_shared<WayProber>(probe_port);
}

std::shared_ptr<const PopTable> snapshot_ways(const WayProber& prober) {
    std::shared_lock lock(prober.table_lock_);
    return prober.table_;
}

void replace_pop_table(WayProber& prober, PopTable table) {
    auto replacement = std::make_shared<const PopTable>(std::move(table));
    // Locked after `replacement` is declared, so it unlocks before `replacement`, by then holding
    // the old table, is destroyed.
    std::unique_lock lock(prober.table_lock_);
    prober.table_.swap(replacement);
    // The old table goes when its last holder drops it, outside the lock here.
}

FrontConnection publish_front_stats(std::shared_ptr<WayProber> prober, const FoundWay& way) {
    {
        std::lock_guard lock(prober->front_lock_);
        ++prober->open_front_connections_;
        prober->latest_front_way_ = way;
    }
    return FrontConnection(std::move(prober));
}

FrontConnection::~FrontConnection() {
    // A moved-from connection holds no prober and must not lower the count a second time.
    if (!prober_) return;
    std::lock_guard lock(prober_->front_lock_);
    // With two connections open, closing the newer one (2 to 1) leaves its way in the slot; only 1
    // to 0 clears it.
    if (--prober_->open_front_connections_ == 0) prober_->latest_front_way_.reset();
}

std::optional<FoundWay> latest_front_way(const WayProber& prober) {
    std::lock_guard lock(prober.front_lock_);
    if (prober.open_front_connections_ == 0) return std::nullopt;
    return prober.latest_front_way_;
}

}  // namespace veskaloom::boost
