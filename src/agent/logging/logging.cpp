#include "agent/logging/logging.hpp"

#include <fmt/format.h>

#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "agent/logging/filter.hpp"
#include "agent/logging/log_tail.hpp"
#include "agent/logging/rotating_log_file.hpp"
#include "agent/logging/subscriber.hpp"
#include "base/clock.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "platform/access.hpp"
#include "platform/files.hpp"
#include "platform/signals.hpp"

namespace veskaloom::logging {

namespace {

std::mutex active_log_file_mutex;
std::optional<std::filesystem::path> active_log_file_path;

// What a lenient parse skipped, said once the logger can carry it.
struct FilterProblems {
    std::vector<SkippedDirective> skipped;
    bool level_assumed;

    explicit FilterProblems(const LogFilter& filter)
        : skipped(filter.skipped()), level_assumed(filter.level_assumed()) {}

    void report() const {
        for (const SkippedDirective& s : skipped)
            VK_WARN(k_log_target, "ignoring invalid log filter directive", {"directive", s.directive},
                    {"reason", s.reason});
        if (level_assumed && !skipped.empty()) VK_WARN(k_log_target, "no valid log level, using info");
    }
};

bool install(LogFilter filter, LineLayout layout, LineWriter writer) {
    // A reader that went away (`veskaloom run 2>&1 | head`) must cost only the log lines.
    platform::ignore_broken_pipe_signal();
    const FilterProblems problems(filter);
    if (!log::install(
            std::make_unique<LineSubscriber>(std::move(filter), layout, system_clock(), std::move(writer))))
        return false;
    problems.report();
    return true;
}

// The service log file with the lock that keeps each event whole.
struct SharedLogFile {
    explicit SharedLogFile(RotatingLogFile f) : file(std::move(f)) {}
    std::mutex mutex;
    RotatingLogFile file;
};

}  // namespace

void init_logging(std::string_view level_text, bool json) {
    // A second set-up in one process is a programming error; the first logger stays.
    install(build_log_filter(level_text), json ? LineLayout::json : LineLayout::text,
            [](std::string_view line) { log_ring_write(line); });
}

std::filesystem::path log_file_path(const platform::AgentPaths& paths) {
    return paths.state_dir / "logs" / "veskaloom.log";
}

Result<void> open_service_log(const platform::AgentPaths& paths, std::string_view level_text) {
    const std::filesystem::path folder = paths.state_dir / "logs";
    VK_TRY(platform::ensure_private_dir(folder));
    // The folder may have existed already, made by someone else or opened up since.
    if (Result<void> safe = platform::check_secret_folder(folder); !safe)
        return Error("the logs directory " + folder.string() +
                         " is not safe for the service log: " + safe.error().to_string() +
                         ". Make it yours and private (chmod 700 " + folder.string() + ")",
                     ErrorKind::permission_denied);
    return init_file_logging(level_text, log_file_path(paths));
}

Result<void> init_file_logging(std::string_view level_text, const std::filesystem::path& log_path) {
    auto opened = RotatingLogFile::open(log_path);
    if (opened.is_error())
        return opened.release_error().context(fmt::format("cannot write {}", log_path.string()));
    auto shared = std::make_shared<SharedLogFile>(opened.release_value());
    LineWriter writer = [shared](std::string_view line) {
        std::lock_guard lock(shared->mutex);
        // A log that cannot be written has nowhere to report that; the next event tries again.
        (void)rotating_log_write(shared->file, line);
    };
    if (!install(build_log_filter(level_text), LineLayout::text, std::move(writer)))
        return Error("a logger is already installed in this process", ErrorKind::already_exists);
    std::lock_guard lock(active_log_file_mutex);
    if (!active_log_file_path) active_log_file_path = log_path;
    return {};
}

std::optional<std::filesystem::path> active_log_file() {
    std::lock_guard lock(active_log_file_mutex);
    return active_log_file_path;
}

std::string read_ring_text(const LogRing& ring) {
    LogRing::Contents contents = ring.contents();
    if (contents.starts_whole_line) return utf8_lossy(contents.bytes);
    return utf8_lossy(drop_partial_line(contents.bytes));
}

std::string read_recent_log() {
    if (auto path = active_log_file()) return read_log_tail(*path, k_log_ring_capacity);
    return read_ring_text(log_ring());
}

}  // namespace veskaloom::logging
