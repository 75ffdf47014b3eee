#pragma once
// Watch: the latest value of something, for one reader that only wants the newest one, such as
// a status that a writer task keeps in a file.
//
//   auto [status, statuses] = make_watch<Status>(Status{});
//   status.send_if_changed(next);                  // the owner
//   do write(statuses.take()); while (co_await statuses.changed());   // the reader's task
//
// The watch holds one value and a version. A store that changes the value (or any send_replace)
// raises the version and wakes the receiver, which sees only the value of the newest version:
// values stored while it was busy are skipped. Once the sender is gone, changed() still gives
// true for a version the receiver has not taken, and false after that.
//
// Threads: both ends from any thread; changed() is awaited by a task. The value is held under a
// read-write lock only while it is compared, stored or copied.

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "base/async/executor.hpp"
#include "base/async/notify.hpp"

namespace veskaloom::async {

namespace detail {

template <typename T>
struct WatchState {
    explicit WatchState(T initial) : value(std::move(initial)) {}

    mutable std::shared_mutex lock;
    T value;
    std::uint64_t version = 1;
    bool sender_alive = true;
    Notify changed;
};

}  // namespace detail

template <typename T>
class WatchReceiver;

template <typename T>
class WatchSender {
public:
    WatchSender(WatchSender&&) noexcept = default;
    WatchSender& operator=(WatchSender&& other) noexcept {
        if (this != &other) {
            close();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    WatchSender(const WatchSender&) = delete;
    WatchSender& operator=(const WatchSender&) = delete;
    ~WatchSender() { close(); }

    // Stores `value`; only when it differs from the stored one is the receiver woken. Gives
    // whether it differed.
    bool send_if_changed(T value) {
        {
            std::unique_lock lock(state_->lock);
            const bool changed = !(state_->value == value);
            state_->value = std::move(value);
            if (!changed) return false;
            ++state_->version;
        }
        state_->changed.notify();
        return true;
    }

    // Stores `value` and wakes the receiver in any case; gives the value it replaced.
    T send_replace(T value) {
        {
            std::unique_lock lock(state_->lock);
            std::swap(state_->value, value);
            ++state_->version;
        }
        state_->changed.notify();
        return value;
    }

private:
    template <typename U>
    friend std::pair<WatchSender<U>, WatchReceiver<U>> make_watch(U initial);
    explicit WatchSender(std::shared_ptr<detail::WatchState<T>> state) : state_(std::move(state)) {}

    void close() {
        if (!state_) return;
        {
            std::unique_lock lock(state_->lock);
            state_->sender_alive = false;
        }
        state_->changed.notify();
        state_.reset();
    }

    std::shared_ptr<detail::WatchState<T>> state_;
};

template <typename T>
class WatchReceiver {
public:
    // A copy of the newest value, which counts as seen from now on.
    T take() {
        std::shared_lock lock(state_->lock);
        seen_ = state_->version;
        return state_->value;
    }

    // Waits until there is a version newer than the last one taken: true; false once the
    // sender is gone and nothing newer is left. A new receiver has not seen the first value.
    Task<bool> changed() {
        for (;;) {
            {
                std::shared_lock lock(state_->lock);
                if (state_->version != seen_) co_return true;
                if (!state_->sender_alive) co_return false;
            }
            co_await state_->changed.wait();
        }
    }

private:
    template <typename U>
    friend std::pair<WatchSender<U>, WatchReceiver<U>> make_watch(U initial);
    explicit WatchReceiver(std::shared_ptr<detail::WatchState<T>> state) : state_(std::move(state)) {}

    std::shared_ptr<detail::WatchState<T>> state_;
    std::uint64_t seen_ = 0;
};

template <typename T>
std::pair<WatchSender<T>, WatchReceiver<T>> make_watch(T initial) {
    auto state = std::make_shared<detail::WatchState<T>>(std::move(initial));
    return {WatchSender<T>(state), WatchReceiver<T>(state)};
}

}  // namespace veskaloom::async
