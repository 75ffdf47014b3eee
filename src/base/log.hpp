#pragma once
// The process-wide structured logging facade. Modules emit events with a level, a target
// (their own, from base/log_targets.hpp), a fixed lower-case message and typed fields; the installed
// subscriber (agent/logging) filters, formats and writes them. Without a subscriber every
// event is discarded at the cost of one relaxed atomic load.

#include <atomic>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace veskaloom::log {

enum class Level : std::uint8_t { off = 0, error = 1, warn = 2, info = 3, debug = 4, trace = 5 };

std::string_view level_name(Level level);  // "ERROR", "WARN", "INFO", "DEBUG", "TRACE"

using FieldValue = std::variant<bool, std::int64_t, std::uint64_t, double, std::string_view>;

struct Field {
    std::string_view name;
    FieldValue value;

    Field(std::string_view n, bool v) : name(n), value(v) {}
    template <std::signed_integral T>
    Field(std::string_view n, T v) : name(n), value(static_cast<std::int64_t>(v)) {}
    template <std::unsigned_integral T>
    requires(!std::same_as<T, bool>) Field(std::string_view n, T v)
        : name(n), value(static_cast<std::uint64_t>(v)) {}
    Field(std::string_view n, double v) : name(n), value(v) {}
    Field(std::string_view n, std::string_view v) : name(n), value(v) {}
    Field(std::string_view n, const char* v) : name(n), value(std::string_view(v)) {}
    Field(std::string_view n, const std::string& v) : name(n), value(std::string_view(v)) {}
};

struct Event {
    Level level;
    std::string_view target;
    std::string_view message;
    std::span<const Field> fields;
};

class Subscriber {
public:
    virtual ~Subscriber() = default;
    // The most verbose level any target can pass; the facade's first, cheapest check.
    virtual Level max_level() const = 0;
    virtual bool enabled(Level level, std::string_view target) const = 0;
    virtual void record(const Event& event) = 0;
};

// A named scope with fields that the events emitted inside it carry (formatted by the
// subscriber as the active spans). Enter one as a local:
//     log::Span span(log::Level::info, log::k_runtime_target, "tunnel", {{"tunnel_id", id}});
// A span belongs to the thread that made it, not to a task: never hold one across a co_await,
// or the events of every other task that runs on that thread meanwhile carry it too. Open it
// after the last co_await of a step, or close it before the next. (A span that ends out of
// order all the same is still removed cleanly.) The fields are copied on entry.
class Span {
public:
    Span(Level level, std::string_view target, std::string_view name,
         std::initializer_list<Field> fields = {});
    ~Span();
    Span(const Span&) = delete;
    Span& operator=(const Span&) = delete;

    bool entered() const { return entered_; }
    std::string_view name() const { return name_; }
    std::span<const Field> fields() const { return fields_; }

private:
    bool entered_ = false;
    std::string storage_;  // the name and the text of every field; the views point into it
    std::string_view name_;
    std::vector<Field> fields_;
};

// The spans entered on this thread, outermost first.
std::span<const Span* const> active_spans();

namespace detail {
extern std::atomic<Level> max_level;
bool enabled_slow(Level level, std::string_view target);
}  // namespace detail

// Installs the process-wide subscriber; it lives until the process ends. Returns false, and
// keeps the first one, when a subscriber is already installed.
bool install(std::unique_ptr<Subscriber> subscriber);

// Tests only, while no other thread logs: destroys the installed subscriber so that the next
// install starts from a fresh process state.
void reset_for_testing();

inline bool enabled(Level level, std::string_view target) {
    return level <= detail::max_level.load(std::memory_order_relaxed) && detail::enabled_slow(level, target);
}

void dispatch(Level level, std::string_view target, std::string_view message,
              std::initializer_list<Field> fields);

}  // namespace veskaloom::log

// VK_LOG(level, target, message, {"field", value}...): the message and fields are evaluated
// only when the event passes the filter.
#define VK_LOG(level, target, message, ...)                                          \
    do {                                                                             \
        if (::veskaloom::log::enabled((level), (target)))                            \
            ::veskaloom::log::dispatch((level), (target), (message), {__VA_ARGS__}); \
    } while (0)
#define VK_ERROR(target, message, ...) VK_LOG(::veskaloom::log::Level::error, target, message, __VA_ARGS__)
#define VK_WARN(target, message, ...) VK_LOG(::veskaloom::log::Level::warn, target, message, __VA_ARGS__)
#define VK_INFO(target, message, ...) VK_LOG(::veskaloom::log::Level::info, target, message, __VA_ARGS__)
#define VK_DEBUG(target, message, ...) VK_LOG(::veskaloom::log::Level::debug, target, message, __VA_ARGS__)
#define VK_TRACE(target, message, ...) VK_LOG(::veskaloom::log::Level::trace, target, message, __VA_ARGS__)
