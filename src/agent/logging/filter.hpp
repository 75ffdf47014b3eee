#pragma once
// Log filters: which events pass, by level and target.
//
// A filter is a comma-separated list of directives:
//   LEVEL           the level of every target no other directive names
//   TARGET=LEVEL    the level of TARGET and of its sub-modules (TARGET::...)
// LEVEL is one of off, error, warn, info, debug, trace (any case). TARGET is letters, digits
// and "_", ":", ".", "-". The directive with the longest matching target wins; a later
// directive for the same target replaces an earlier one. White space around a directive and
// empty directives are ignored.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.hpp"
#include "base/result.hpp"

namespace veskaloom::logging {

// The environment variable whose valid filter replaces the whole filter.
inline constexpr std::string_view k_log_filter_env = "VESKALOOM_LOG";

// A directive that was skipped by a lenient parse, with the reason.
struct SkippedDirective {
    std::string directive;
    std::string reason;
};

class LogFilter {
public:
    // Every directive must be valid and there must be one; without a LEVEL directive other
    // targets are off.
    static Result<LogFilter> parse(std::string_view text);
    // Skips invalid directives (listed in skipped()); without a valid LEVEL directive other
    // targets are at info, so a mistyped level never silences the agent.
    static LogFilter parse_lenient(std::string_view text);

    log::Level level_for(std::string_view target) const;
    bool enabled(log::Level level, std::string_view target) const { return level <= level_for(target); }
    // The most verbose level any target passes.
    log::Level max_level() const;

    const std::vector<SkippedDirective>& skipped() const { return skipped_; }
    // True when no valid LEVEL directive was given and info was assumed by parse_lenient.
    bool level_assumed() const { return level_assumed_; }

private:
    struct Directive {
        std::string target;
        log::Level level;
    };

    void add(Directive directive);

    log::Level default_level_ = log::Level::off;
    std::vector<Directive> directives_;  // longest target first
    std::vector<SkippedDirective> skipped_;
    bool level_assumed_ = false;
};

// The default filter's text for a level text: the level text unchanged, then the user-space
// TCP/IP stack, TLS and the HTTP client held at warn.
std::string default_filter_text(std::string_view level_text);

// The filter rule: a value of VESKALOOM_LOG that parses strictly replaces everything;
// otherwise (unset or invalid) the default filter of the level text, parsed leniently.
LogFilter choose_log_filter(std::optional<std::string_view> env_value, std::string_view level_text);

// choose_log_filter with the process's VESKALOOM_LOG.
LogFilter build_log_filter(std::string_view level_text);

}  // namespace veskaloom::logging
