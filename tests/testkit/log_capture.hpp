#pragma once
// Records every log event of the process, at every level, as "LEVEL target: message" (and its
// text fields, for tests that look at them), so that tests can check what was logged and at
// which level. Installed on first use.

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <variant>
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
        std::string text_fields;
        for (const log::Field& field : event.fields) {
            if (const auto* text = std::get_if<std::string_view>(&field.value))
                text_fields += " " + std::string(field.name) + "=" + std::string(*text);
        }
        fields_.push_back(std::move(text_fields));
    }

    // The lines recorded since the last call.
    std::vector<std::string> take() { return take_lines(false); }
    // The same, each followed by its text fields as " name=value".
    std::vector<std::string> take_with_fields() { return take_lines(true); }

private:
    std::vector<std::string> take_lines(bool with_fields) {
        std::lock_guard lock(mutex_);
        std::vector<std::string> lines = std::exchange(lines_, {});
        std::vector<std::string> fields = std::exchange(fields_, {});
        if (with_fields) {
            for (std::size_t i = 0; i < lines.size(); ++i) lines[i] += fields[i];
        }
        return lines;
    }

    std::mutex mutex_;
    std::vector<std::string> lines_;
    std::vector<std::string> fields_;
};

}  // namespace veskaloom::test
