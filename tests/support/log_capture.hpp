#pragma once
// Records every log event of the process, at every level, as "LEVEL target: message", so that
// tests can check what was logged and at which level. Installed on first use.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/log.hpp"

namespace veskaloom::test {

class LogCapture final : public log::Subscriber {
public:
    static LogCapture& instance() {
        static LogCapture* capture = [] {
            auto owned = std::make_unique<LogCapture>();
            LogCapture* raw = owned.get();
            log::install(std::move(owned));
            return raw;
        }();
        return *capture;
    }

    log::Level max_level() const override { return log::Level::trace; }
    bool enabled(log::Level, std::string_view) const override { return true; }
    void record(const log::Event& event) override {
        std::lock_guard lock(mutex_);
        lines_.push_back(std::string(log::level_name(event.level)) + " " + std::string(event.target) + ": " +
                         std::string(event.message));
    }

    // The lines recorded since the last call.
    std::vector<std::string> take() {
        std::lock_guard lock(mutex_);
        return std::exchange(lines_, {});
    }

private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

}  // namespace veskaloom::test
