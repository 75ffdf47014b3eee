#pragma once
// One entry of the link manager's PoP table: where a PoP is, how it names itself as a location,
// and what the last measurement round found.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "agent/measure/measurement.hpp"
#include "agent/poplist/pop_list.hpp"
#include "base/bytes.hpp"
#include "base/ipv4.hpp"
#include "proto/handshake/noise_crypto.hpp"
#include "proto/records.hpp"

namespace veskaloom::linkmgr {

// The port of a PoP whose list names none.
inline constexpr u16 k_default_pop_port = 7844;

// A PoP's static public key; it also names the PoP as a location.
using PopKey = handshake::PublicKey;

struct PopTarget {
    std::string name;
    std::string site;  // may be empty
    PopKey key{};
    std::optional<u16> pop_id;  // a link's discovery may fill it in later
    Ipv4Endpoint endpoint;      // where the PoP's links and measurement probes go
    // The last stored summary; no_sample until a round has heard from the PoP.
    measure::ProbeSummary measurement;

    bool flagged() const { return measurement.status == measure::ProbeStatus::flagged; }
    bool measured() const { return measurement.status != measure::ProbeStatus::no_sample; }
};

// The target of a list entry: its first IPv4 address, and the port that `ports` records for its
// id, else the default PoP port. Nothing when the entry has no IPv4 address.
std::optional<PopTarget> make_pop_target(const poplist::PopEntry& entry, const std::map<u16, u16>& ports);

// The table of a list, in list order: the active entries with a non-zero id and an IPv4 address.
std::vector<PopTarget> make_pop_table(const poplist::PopList& list, const std::map<u16, u16>& ports);

}  // namespace veskaloom::linkmgr
