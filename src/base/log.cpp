/*
 * Holds the process-wide subscriber and each thread's stack of entered spans. A log call first
 * compares its level with the cached maximum, then asks the subscriber, and only then dispatches
 * the event. Spans put themselves on the stack when built and leave it when destroyed, and a
 * subscriber reads them through active_spans.
 */
#include "base/log.hpp"

#include <algorithm>

namespace veskaloom::log {

namespace detail {
std::atomic<Level> max_level{Level::off};
}

namespace {
std::atomic<Subscriber*> installed{nullptr};
thread_local std::vector<const Span*> span_stack;
}  // namespace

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
    // On failure the unique_ptr still owns the rejected subscriber and destroys it on return.
    if (!installed.compare_exchange_strong(expected, subscriber.get())) return false;
    // Stored after the pointer: until then the maximum is still off, and the inline check turns
    // events away.
    detail::max_level.store(subscriber->max_level(), std::memory_order_release);
    subscriber.release();  // lives for the rest of the process
    return true;
}

void reset_for_testing() {
    // Closes the cheap check before the subscriber goes away.
    detail::max_level.store(Level::off, std::memory_order_release);
    delete installed.exchange(nullptr, std::memory_order_acq_rel);
}

Span::Span(Level level, std::string_view target, std::string_view name, std::initializer_list<Field> fields) {
    // A filtered-out span stays inert: no copies, no place on the stack, nothing for the
    // destructor to undo.
    if (!enabled(level, target)) return;
    std::size_t size = name.size();
    for (const Field& field : fields) {
        size += field.name.size();
        if (const auto* text = std::get_if<std::string_view>(&field.value)) size += text->size();
    }
    // Reserved up front so that the views taken below never move.
    storage_.reserve(size);
    auto keep = [this](std::string_view text) {
        const std::size_t at = storage_.size();
        storage_.append(text);
        return std::string_view(storage_).substr(at, text.size());
    };
    name_ = keep(name);
    fields_.reserve(fields.size());
    for (const Field& field : fields) {
        Field& copy = fields_.emplace_back(field);
        copy.name = keep(field.name);
        // Only text needs its own copy; numbers and booleans already came over with the Field.
        if (const auto* text = std::get_if<std::string_view>(&field.value)) copy.value = keep(*text);
    }
    span_stack.push_back(this);
    entered_ = true;
}

Span::~Span() {
    if (!entered_) return;
    // Usually the innermost; searched so that an out-of-order end leaves the stack sound.
    auto it = std::find(span_stack.rbegin(), span_stack.rend(), this);
    // A reverse iterator's base() is one element further on, hence the next: to erase B from A, B,
    // C, it.base() is C and next(it).base() is B.
    if (it != span_stack.rend()) span_stack.erase(std::next(it).base());
}

// The view is good only until this thread next enters or leaves a span.
std::span<const Span* const> active_spans() { return span_stack; }

bool detail::enabled_slow(Level level, std::string_view target) {
    Subscriber* subscriber = installed.load(std::memory_order_acquire);
    return subscriber != nullptr && subscriber->enabled(level, target);
}

// Does not ask the filter again, so callers check enabled() first, as VK_LOG does. The event only
// borrows its text and fields, so a subscriber that keeps them past record() must copy.
void dispatch(Level level, std::string_view target, std::string_view message,
              std::initializer_list<Field> fields) {
    Subscriber* subscriber = installed.load(std::memory_order_acquire);
    if (subscriber == nullptr) return;
    subscriber->record(Event{level, target, message, std::span<const Field>(fields.begin(), fields.size())});
}

}  // namespace veskaloom::log
