#pragma once
// The control interface's commands, one per line:
//
//     kill ID                      the PoP stops dead: socket closed, sessions gone, no goodbye
//     silence ID on|off            blackout in both directions (the PoP keeps its sessions)
//     drain ID                     mode draining
//     suspend ID                   mode suspended
//     mode ID MODE                 active, draining, retired, suspended or refusing
//     impair ID to-agent|from-agent|both WORDS...   e.g. "impair 2 both loss=5% delay=20ms"
//     add ID ADDRESS [name=.. site=.. region=.. mode=..]
//     remove ID                    gone from the list and from the network
//     counters                     every PoP's state and counters as one JSON line
//
// Each command is answered by one line: "ok", "ok " and a JSON document, or "error: " and why.

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/result.hpp"
#include "edgesim/sim/pop_settings.hpp"

namespace veskaloom::edgesim {

struct KillCommand {
    u16 id = 0;
    bool operator==(const KillCommand&) const = default;
};
struct SilenceCommand {
    u16 id = 0;
    bool on = true;
    bool operator==(const SilenceCommand&) const = default;
};
struct ModeCommand {
    u16 id = 0;
    PopMode mode = PopMode::active;
    bool operator==(const ModeCommand&) const = default;
};
struct ImpairCommand {
    u16 id = 0;
    bool to_agent = false;
    bool from_agent = false;
    std::string words{};
    bool operator==(const ImpairCommand&) const = default;
};
struct AddCommand {
    PopSpec pop;
    bool operator==(const AddCommand& other) const {
        return pop.id == other.pop.id && pop.address == other.pop.address && pop.name == other.pop.name &&
               pop.site == other.pop.site && pop.region == other.pop.region && pop.mode == other.pop.mode;
    }
};
struct RemoveCommand {
    u16 id = 0;
    bool operator==(const RemoveCommand&) const = default;
};
struct CountersCommand {
    bool operator==(const CountersCommand&) const = default;
};

using ControlCommand = std::variant<KillCommand, SilenceCommand, ModeCommand, ImpairCommand, AddCommand,
                                    RemoveCommand, CountersCommand>;

Result<ControlCommand> parse_control_command(std::string_view line);

}  // namespace veskaloom::edgesim
