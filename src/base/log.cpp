#include "base/log.hpp"

namespace veskaloom::log {

namespace detail {
std::atomic<Level> max_level{Level::off};
}

namespace {
std::atomic<Subscriber*> installed{nullptr};
}

std::string_view level_name(Level level) {
    switch (level) {
        case Level::error: return "ERROR";
        case Level::warn: return "WARN";
        case Level::info: return "INFO";
        case Level::debug: return "DEBUG";
        case Level::trace: return "TRACE";
        case Level::off: break;
    }
    return "OFF";
}

bool install(std::unique_ptr<Subscriber> subscriber) {
    Subscriber* expected = nullptr;
    if (!installed.compare_exchange_strong(expected, subscriber.get())) return false;
    detail::max_level.store(subscriber->max_level(), std::memory_order_release);
    subscriber.release();  // lives for the rest of the process
    return true;
}

bool detail::enabled_slow(Level level, std::string_view target) {
    Subscriber* subscriber = installed.load(std::memory_order_acquire);
    return subscriber != nullptr && subscriber->enabled(level, target);
}

void dispatch(Level level, std::string_view target, std::string_view message,
              std::initializer_list<Field> fields) {
    Subscriber* subscriber = installed.load(std::memory_order_acquire);
    if (subscriber == nullptr) return;
    subscriber->record(Event{level, target, message, std::span<const Field>(fields.begin(), fields.size())});
}

}  // namespace veskaloom::log
