#pragma once
// WayProber: what the boost engine shares with the front listener, the lookups and their
// blocking jobs: the interface that leads to the PoPs around the adapter, the HTTP client of
// the lookups, the current PopTable and the front connections' slot. Shared by counted
// reference; every member is safe to use from any thread.

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "agent/api/api_client.hpp"
#include "agent/boost/found_way.hpp"
#include "agent/boost/pop_table.hpp"

namespace veskaloom::boost {

// Each lookup request ends within this.
inline constexpr std::chrono::milliseconds k_lookup_time_limit = std::chrono::seconds(3);

class FrontConnection;

class WayProber {
public:
    explicit WayProber(std::optional<u16> probe_port);

    // The index of the interface that leads to the PoPs without the adapter; 0 while none is
    // known. Shared with the engine's data path, which binds its sockets to it.
    const std::shared_ptr<std::atomic<u32>> interface_index = std::make_shared<std::atomic<u32>>(0);
    const api::ApiClient http;
    // Where the PoPs' lookup service answers plain HTTP (tests); none: HTTPS to the host name.
    const std::optional<u16> probe_port;

private:
    friend std::shared_ptr<const PopTable> snapshot_ways(const WayProber& prober);
    friend void replace_pop_table(WayProber& prober, PopTable table);
    friend std::optional<FoundWay> latest_front_way(const WayProber& prober);
    friend FrontConnection publish_front_stats(std::shared_ptr<WayProber> prober, const FoundWay& way);
    friend class FrontConnection;

    // Held only to copy or swap the reference.
    mutable std::shared_mutex table_lock_;
    std::shared_ptr<const PopTable> table_;
    mutable std::mutex front_lock_;
    u64 open_front_connections_ = 0;
    std::optional<FoundWay> latest_front_way_;
};

std::shared_ptr<WayProber> new_way_prober(std::optional<u16> probe_port);

// The current table; holders keep it as it was while it is replaced.
std::shared_ptr<const PopTable> snapshot_ways(const WayProber& prober);

// Puts a new table in place of the current one.
void replace_pop_table(WayProber& prober, PopTable table);

// One open front connection and the way it took; when the last one goes the slot empties.
class FrontConnection {
public:
    FrontConnection(FrontConnection&& other) noexcept : prober_(std::move(other.prober_)) {}
    FrontConnection& operator=(FrontConnection&&) = delete;
    FrontConnection(const FrontConnection&) = delete;
    FrontConnection& operator=(const FrontConnection&) = delete;
    ~FrontConnection();

    const std::shared_ptr<WayProber>& prober() const { return prober_; }

private:
    friend FrontConnection publish_front_stats(std::shared_ptr<WayProber> prober, const FoundWay& way);
    explicit FrontConnection(std::shared_ptr<WayProber> prober) : prober_(std::move(prober)) {}

    std::shared_ptr<WayProber> prober_;
};

// Counts a new front connection and makes its way the latest front way.
FrontConnection publish_front_stats(std::shared_ptr<WayProber> prober, const FoundWay& way);

// The latest front way while at least one front connection is open.
std::optional<FoundWay> latest_front_way(const WayProber& prober);

}  // namespace veskaloom::boost
