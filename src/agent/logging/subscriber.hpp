#pragma once
// The subscriber that the logging set-up installs: filters events, formats each into one line
// and hands the whole line to its writer in a single call.

#include <functional>
#include <string_view>

#include "agent/logging/filter.hpp"
#include "agent/logging/layout.hpp"
#include "base/clock.hpp"
#include "base/log.hpp"

namespace veskaloom::logging {

// Receives one whole formatted line per call, from any thread.
using LineWriter = std::function<void(std::string_view line)>;

class LineSubscriber final : public log::Subscriber {
public:
    // `clock` gives the time stamps and must outlive the subscriber.
    LineSubscriber(LogFilter filter, LineLayout layout, const Clock& clock, LineWriter writer);

    log::Level max_level() const override { return max_level_; }
    bool enabled(log::Level level, std::string_view target) const override {
        return filter_.enabled(level, target);
    }
    void record(const log::Event& event) override;

private:
    LogFilter filter_;
    log::Level max_level_;
    LineLayout layout_;
    const Clock& clock_;
    LineWriter writer_;
};

}  // namespace veskaloom::logging
