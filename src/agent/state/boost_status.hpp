#pragma once
// What boost routing publishes in `status.json` in the `boost` sub-folder of the state folder,
// and the agent's view of it for the local app.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/history/link_history.hpp"
#include "base/bytes.hpp"
#include "base/result.hpp"
#include "json/record.hpp"

namespace veskaloom::state {

enum class BoostState : u8 { off = 0, waiting = 1, on = 2, failed = 3 };

// "off", "waiting", "on", "failed".
std::string_view boost_state_name(BoostState state);
std::optional<BoostState> parse_boost_state(std::string_view name);

struct Place {
    std::string name;
    std::optional<u32> ping_ms;

    bool operator==(const Place&) const = default;
};

struct Way {
    std::optional<std::string> usual;
    std::optional<std::string> home;
    std::optional<double> between_ms;
    std::optional<double> host_ms;
    history::WayHistory history;

    bool operator==(const Way&) const = default;
};

struct BoostStatus {
    BoostState state = BoostState::off;
    std::optional<std::string> error;
    std::optional<std::string> location;
    std::optional<u32> saved_ms;
    std::optional<Way> way;
    std::vector<Place> places;

    bool operator==(const BoostStatus&) const = default;
};

// The agent's view of boost routing: the user's choice and the engine's status as far as it
// can be trusted.
struct BoostView {
    bool on = true;
    std::string state;  // "off", "starting", "on" or "failed"
    std::optional<std::string> error;
    std::optional<std::string> location;
    std::optional<u32> saved_ms;
    std::optional<Way> way;
    std::vector<Place> places;
};

// The state by name; reading also takes the form {"on": null}.
class BoostStateCodec {
public:
    using value_type = BoostState;
    Result<void> read(json::Reader& reader, BoostState& out) const;
    void write(json::Output& out, BoostState state) const { out.string(boost_state_name(state)); }
    std::string_view expected() const { return "enum BoostState"; }
};

// The records of a way (usual, home, between_ms, host_ms, history; only history required) and
// a place (name required, ping_ms); absent values written as null.
const json::Record<Way>& way_record();
const json::Record<Place>& place_record();

// The compact JSON text of `status.json`: keys state, error, location, saved_ms, way, places;
// absent values as null.
std::string serialize_boost_status(const BoostStatus& status);

// Reads a whole `status.json` text. Objects may also be given as arrays of all their values in
// key order; unknown keys are passed over; a repeated key, a missing required key (state; a
// way's history and all four of its arrays; a place's name) or trailing text fails the read.
Result<BoostStatus> deserialize_boost_status(std::string_view text);

}  // namespace veskaloom::state
