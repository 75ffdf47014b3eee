#pragma once
// The command line of the console program `veskaloom`: one command and its options, parsed into
// records. Parsing never runs a command; it gives either the command to run or how the program
// ends at once (help, version, a usage error).

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace veskaloom::cli {

inline constexpr std::string_view k_program_name = "veskaloom";
inline constexpr std::string_view k_program_version = "0.1.0";

// Exit codes of the program.
inline constexpr int k_exit_ok = 0;
inline constexpr int k_exit_failed = 1;  // a command failed
inline constexpr int k_exit_usage = 2;   // the command line is wrong, or empty

// The folder options that every command but `service` takes after its name.
struct Common {
    std::optional<std::filesystem::path> config;
    std::optional<std::filesystem::path> state_dir;
    std::optional<std::filesystem::path> runtime_dir;

    bool operator==(const Common&) const = default;
};

// The options of `run`. An empty RunArgs is what a hosted agent starts with.
struct RunArgs {
    Common common;
    std::vector<std::string> edge;               // in command-line order
    std::vector<std::filesystem::path> pop_key;  // in command-line order
    std::optional<std::filesystem::path> pop_list;
    bool insecure_pop_list = false;
    std::vector<std::filesystem::path> pop_list_key;  // in command-line order
    std::optional<std::string> log_level;
    std::string log_format = "text";  // only "json" selects JSON lines

    bool operator==(const RunArgs&) const = default;
};

enum class BoostOption { on, off, keep };

struct Install {
    std::optional<std::string> user;
    std::optional<std::filesystem::path> from;
    BoostOption boost = BoostOption::keep;

    bool operator==(const Install&) const = default;
};

struct ServiceCommand {
    struct Uninstall {
        bool purge = false;
        bool operator==(const Uninstall&) const = default;
    };
    struct Start {
        bool operator==(const Start&) const = default;
    };
    struct Stop {
        bool operator==(const Stop&) const = default;
    };
    struct Status {
        bool operator==(const Status&) const = default;
    };
    struct Run {
        std::optional<std::string> user;
        bool operator==(const Run&) const = default;
    };
    struct RunBoost {
        bool operator==(const RunBoost&) const = default;
    };

    std::variant<Install, Uninstall, Start, Stop, Status, Run, RunBoost> value;

    bool operator==(const ServiceCommand&) const = default;
};

struct Command {
    struct Run {
        RunArgs args;
        bool operator==(const Run&) const = default;
    };
    struct Status {
        Common common;
        bool json = false;
        bool operator==(const Status&) const = default;
    };
    struct Players {
        Common common;
        bool json = false;
        bool operator==(const Players&) const = default;
    };
    struct Key {
        Common common;
        bool operator==(const Key&) const = default;
    };
    struct Claim {
        Common common;
        std::optional<std::string> api;
        std::optional<std::string> name;
        bool force = false;
        bool operator==(const Claim&) const = default;
    };
    struct Open {
        Common common;
        bool no_browser = false;
        bool operator==(const Open&) const = default;
    };
    struct Doctor {
        Common common;
        bool json = false;
        bool operator==(const Doctor&) const = default;
    };
    struct Service {
        ServiceCommand command;
        bool operator==(const Service&) const = default;
    };

    std::variant<Run, Status, Players, Key, Claim, Open, Doctor, Service> value;

    bool operator==(const Command&) const = default;
};

struct Cli {
    Command command;

    bool operator==(const Cli&) const = default;
};

// How the program ends without running a command: help or version on standard output (code 0),
// or the help (no arguments) or a usage error with the usage line on standard error (code 2).
struct CliExit {
    int code = k_exit_ok;
    std::string out;
    std::string err;

    bool operator==(const CliExit&) const = default;
};

// Parses the program's arguments (without the program name). Options take their value as the
// next argument or after "="; only --edge, --pop-key and --pop-list-key may be repeated.
std::variant<Cli, CliExit> parse_cli(std::span<const std::string> args);

}  // namespace veskaloom::cli
