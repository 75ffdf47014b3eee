#pragma once
// The PoPs as the boost engine follows them: the PoP list, reloaded when the agent's cache or
// the configured list file changes; the round trip to every PoP, measured with the probes the
// link manager uses; and the way in use, with a probe of its round trip and a history of ping
// and traffic rates for the status. A core: the engine passes the time and its random source,
// sends the probes it is given (from its socket bound around the adapter) and offers back the
// datagrams it receives.

#include <array>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "agent/boost/found_way.hpp"
#include "agent/boost/pop_table.hpp"
#include "agent/boost/way_prober.hpp"
#include "agent/history/link_history.hpp"
#include "agent/measure/measurement.hpp"
#include "agent/poplist/pop_list_file.hpp"
#include "base/random.hpp"

namespace veskaloom::boost {

inline constexpr u64 k_measurement_interval_ms = 600000;
// When a measurement heard from no PoP at all.
inline constexpr u64 k_measurement_retry_ms = 30000;
// How long after its last probe a measurement waits for answers.
inline constexpr u64 k_measurement_grace_ms = 1000;
// While boosted traffic flows the PoPs are measured at least this often.
inline constexpr u64 k_busy_measurement_interval_ms = 60000;

// Where the PoP lists come from: the agent's cache in the state folder and, when configured,
// a list file; both verified with the trusted keys.
struct PopListSources {
    std::filesystem::path state_dir;
    std::optional<std::filesystem::path> list_file;
    std::vector<poplist::Ed25519PublicKey> trusted_keys;
};

// A watched file as last seen: none when it could not be looked at (missing, say).
using FileStamp = std::optional<std::filesystem::file_time_type>;

// The way in use, the probe of its round trip and its history.
struct WayTrack {
    FoundWay way;
    bool ping_pending = false;
    u64 ping_token = 0;
    u64 ping_sent = 0;
    history::WayMeter meter;
    u64 started = 0;
};

// A probe datagram for a PoP, sent from the engine's socket after binding it around the adapter.
struct PopProbe {
    Ipv4Endpoint to;
    u64 token = 0;
    ByteBuffer datagram;
};

struct PopTracker {
    explicit PopTracker(PopListSources list_sources) : sources(std::move(list_sources)) {}

    PopListSources sources;
    std::array<FileStamp, 2> stamps;  // the cache, then the list file
    std::shared_ptr<const poplist::LoadedPopList> list;
    // The endpoints of the measurement that runs, in its endpoint order.
    std::vector<PopEndpoint> endpoints;
    std::optional<measure::Measurement> measurement;
    u64 next_measurement = 0;
    u64 last_measurement = 0;
    std::optional<WayTrack> way_track;
};

// Reloads a watched file whose stamp changed and puts a list with a greater serial than the
// one in use in place (logged "<n> locations in the list"), keeping the measured round trips;
// the PoPs are then measured at once. True when a list was put in place. Reads files.
bool reload_pop_list(PopTracker& tracker, WayProber& prober);

struct MeasurementStep {
    std::vector<PopProbe> probes;  // due now
    // The measured PoPs are others than before: idle lookups are to be forgotten.
    bool measured_set_changed = false;
};

// Starts a measurement when boost is on and one is due, sends its due probes, and concludes
// it once its answers had time to come: the round trips and scores go into a new table.
MeasurementStep run_pop_measurement(PopTracker& tracker, WayProber& prober, u64 now, bool on,
                                    RandomSource& random);

// When the engine must run the measurement again: the next probe's time, or the time to
// conclude. None while no measurement runs.
std::optional<u64> measurement_deadline(const PopTracker& tracker);

// Boosted traffic flows: the next measurement comes at most a minute after the last one began.
void hasten_pop_measurement(PopTracker& tracker);

// A ping for the first endpoint of PoP `pop_id` in the list in use, with a fresh token; none
// without such an endpoint or random bytes.
std::optional<PopProbe> make_ping_probe(const PopTracker& tracker, u16 pop_id, RandomSource& random);

// What a datagram on the engine's probe socket was.
enum class PopDatagram : u8 {
    measurement,  // an answer to the running measurement
    way_ping,     // the answer to the way's round-trip probe
    other_pong,   // another pong (its token, for the engine's pending echoes)
    dropped,      // not a pong
};

struct OfferedDatagram {
    PopDatagram kind = PopDatagram::dropped;
    u64 token = 0;
};

// Takes an answer for the measurement or the way's probe; tells the engine what else it is.
OfferedDatagram offer_pop_datagram(PopTracker& tracker, u64 now, ByteView datagram);

// What the engine knows at its step.
struct SweepState {
    bool on = false;
    bool adapter_open = false;
    u64 bytes_down = 0;
    u64 bytes_up = 0;
};

// Chooses the way in use (the latest tracked flow's, else the latest front connection's),
// keeps its track and history, and gives the round-trip probe to send to its entry PoP. The
// track is dropped when no way is in use, boost is off or the adapter is closed.
std::optional<PopProbe> sweep_ping_probes(PopTracker& tracker, const WayProber& prober,
                                          const std::optional<FoundWay>& latest_flow_way, u64 now,
                                          const SweepState& state, RandomSource& random);

}  // namespace veskaloom::boost
