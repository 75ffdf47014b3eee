#pragma once
// Channels: many senders, one receiver, values in the order they were sent.
//
//   auto [commands, inbox] = make_channel<Command>(4096);    // bounded
//   auto [events, events_inbox] = make_unbounded_channel<Event>();
//
// Ownership and close rules
// - Sender (and UnboundedSender) is a cheap handle; a copy is one more sender. A pending send()
//   holds a sender of its own, so its value comes before the end. The channel lives as long as
//   any handle of either side.
// - Receiver gone (destroyed): every send fails at once with SendError::closed and hands the
//   value back, sends that were waiting for room included; values still queued are destroyed
//   with the receiver, and a recv() still pending on it gives none.
// - Every sender gone: the receiver gets the queued values, then the end (recv() gives none,
//   is_closed() is true).
// - A moved-from handle may only be destroyed or assigned to.
//
// Threads
// - Sender::try_send, UnboundedSender::send, is_closed, and copying or dropping a sender: any
//   thread. Sender::send (waits for room): a task on any loop. Sender::blocking_send: a thread
//   that runs no loop (a blocking job, a worker thread); on a loop's thread it would stop the
//   loop.
// - The receiver has one owner at a time: recv() is awaited by a task; try_recv(), is_closed()
//   and watch() never wait, so its owner may also be a thread that runs no loop.
// - Waiting sends are served in arrival order: room that frees up goes to the oldest waiter.
// - Aborting a task that waits in send() or recv() ends the wait by throwing operation_aborted;
//   the value of an aborted send is destroyed with the task, and nothing queued is lost.

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <limits>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/async/detail/wait.hpp"
#include "base/async/executor.hpp"
#include "base/async/notify.hpp"

namespace veskaloom::async {

enum class SendError { full, closed };

template <typename T>
class Receiver;

// Whether a value was sent; when it was not, the value is handed back.
template <typename T>
class [[nodiscard]] SendResult {
public:
    static SendResult delivered() { return SendResult(); }
    static SendResult rejected(SendError error, T value) {
        SendResult result;
        result.error_ = error;
        result.value_.emplace(std::move(value));
        return result;
    }

    explicit operator bool() const { return !value_.has_value(); }
    SendError error() const {
        assert(value_);
        return error_;
    }
    // The value that was not sent.
    T& value() {
        assert(value_);
        return *value_;
    }

private:
    SendResult() = default;

    SendError error_ = SendError::closed;
    std::optional<T> value_;
};

namespace detail {

// A first-in first-out queue that grows by doubling and never shrinks, so a channel in steady
// use allocates nothing per value.
template <typename T>
class Ring {
public:
    bool empty() const { return size_ == 0; }
    std::size_t size() const { return size_; }

    void push(T&& value) {
        if (size_ == slots_.size()) grow();
        slots_[(head_ + size_) % slots_.size()].emplace(std::move(value));
        ++size_;
    }
    T pop() {
        std::optional<T>& slot = slots_[head_];
        T value = std::move(*slot);
        slot.reset();
        head_ = (head_ + 1) % slots_.size();
        --size_;
        return value;
    }

private:
    void grow() {
        std::vector<std::optional<T>> bigger(std::max<std::size_t>(16, slots_.size() * 2));
        for (std::size_t i = 0; i < size_; ++i)
            bigger[i].emplace(std::move(*slots_[(head_ + i) % slots_.size()]));
        slots_ = std::move(bigger);
        head_ = 0;
    }

    std::vector<std::optional<T>> slots_;
    std::size_t head_ = 0;
    std::size_t size_ = 0;
};

template <typename T>
class ChannelState final : public WaitState {
public:
    explicit ChannelState(std::size_t capacity) : capacity_(capacity) {}

    // Everything below with the mutex held.
    bool receiver_gone() const { return !receiver_alive_; }
    bool senders_gone() const { return senders_ == 0; }
    bool has_room() const { return queue_.size() + reserved_ < capacity_; }
    bool is_drained() const { return queue_.empty() && senders_gone(); }

    void add_sender() { ++senders_; }
    void drop_sender() {
        if (--senders_ == 0) wake_receiver();
    }

    // The send step shared by every kind of send: `entry` is the sender's place among the
    // waiters (null: not parked). True when `result` is decided.
    bool offer(Parked* entry, T& value, std::optional<SendResult<T>>& result) {
        if (receiver_gone()) {
            result.emplace(SendResult<T>::rejected(SendError::closed, std::move(value)));
            return true;
        }
        if (entry != nullptr ? !entry->granted : !has_room()) return false;
        if (entry != nullptr) {
            entry->granted = false;
            --reserved_;
        }
        queue_.push(std::move(value));
        wake_receiver();
        result.emplace(SendResult<T>::delivered());
        return true;
    }

    std::optional<T> pop() {
        if (queue_.empty()) return std::nullopt;
        std::optional<T> value(queue_.pop());
        grant_room();
        return value;
    }

    // The receiver is gone: wakes every waiting sender (and a recv() still pending) and gives up
    // the queued values, which the caller destroys once the mutex is released.
    Ring<T> close_receiver() {
        receiver_alive_ = false;
        reserved_ = 0;
        sender_lot_.wake_all(*this);
        receiver_lot_.wake_all(*this);
        return std::exchange(queue_, Ring<T>());
    }

    void set_watcher(const Notify& wake) {
        watcher_ = wake;
        if (!queue_.empty() || senders_gone()) watcher_->notify();
    }

    void return_grant(ParkingLot&) override {
        if (receiver_gone()) return;
        --reserved_;
        grant_room();
    }

    ParkingLot& receiver_lot() { return receiver_lot_; }
    ParkingLot& sender_lot() { return sender_lot_; }

private:
    void wake_receiver() {
        if (Parked* receiver = receiver_lot_.first_unwoken()) receiver_lot_.wake(*this, *receiver);
        if (watcher_) watcher_->notify();
    }
    // Room goes to waiting senders, oldest first, before any newcomer sees it.
    void grant_room() {
        while (has_room()) {
            Parked* sender = sender_lot_.first_unwoken();
            if (sender == nullptr) return;
            sender->granted = true;
            ++reserved_;
            sender_lot_.wake(*this, *sender);
        }
    }

    const std::size_t capacity_;
    Ring<T> queue_;
    std::size_t reserved_ = 0;  // room granted to woken senders that have not used it yet
    std::size_t senders_ = 1;
    bool receiver_alive_ = true;
    ParkingLot receiver_lot_;
    ParkingLot sender_lot_;
    std::optional<Notify> watcher_;
};

// The counted sending end shared by Sender and UnboundedSender.
template <typename T>
class SenderHandle {
public:
    explicit SenderHandle(std::shared_ptr<ChannelState<T>> state) : state_(std::move(state)) {}
    SenderHandle(const SenderHandle& other) : state_(other.state_) {
        std::lock_guard lock(state_->mutex);
        state_->add_sender();
    }
    SenderHandle(SenderHandle&& other) noexcept = default;
    SenderHandle& operator=(SenderHandle other) noexcept {
        std::swap(state_, other.state_);
        return *this;
    }
    ~SenderHandle() {
        if (!state_) return;
        const std::shared_ptr<ChannelState<T>> state = std::move(state_);  // outlives the lock
        std::lock_guard lock(state->mutex);
        state->drop_sender();
    }

    SendResult<T> try_send(T& value) const {
        std::optional<SendResult<T>> result;
        std::lock_guard lock(state_->mutex);
        if (!state_->offer(nullptr, value, result))
            return SendResult<T>::rejected(SendError::full, std::move(value));
        return std::move(*result);
    }
    bool is_closed() const {
        std::lock_guard lock(state_->mutex);
        return state_->receiver_gone();
    }
    const std::shared_ptr<ChannelState<T>>& state() const { return state_; }

private:
    std::shared_ptr<ChannelState<T>> state_;
};

}  // namespace detail

template <typename T>
class Sender {
public:
    // Sends when there is room now; else SendError::full. SendError::closed: the receiver is gone.
    SendResult<T> try_send(T value) const { return handle_.try_send(value); }

    // Waits for room, then sends; fails at once, or as soon as the receiver goes while
    // waiting, with SendError::closed. The pending send holds a sender of its own.
    Task<SendResult<T>> send(T value) const { return send_on(handle_, std::move(value)); }

    // The same for a thread that runs no loop: blocks while the channel is full.
    SendResult<T> blocking_send(T value) const {
        detail::expect_no_loop_on_this_thread();
        detail::ChannelState<T>& state = *handle_.state();
        std::optional<SendResult<T>> result;
        std::unique_lock lock(state.mutex);
        detail::park_thread_until(lock, state, state.sender_lot(),
                                  [&](detail::Parked* entry) { return state.offer(entry, value, result); });
        return std::move(*result);
    }

    // The receiver is gone: every send fails.
    bool is_closed() const { return handle_.is_closed(); }

private:
    template <typename U>
    friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t capacity);
    explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : handle_(std::move(state)) {}

    static Task<SendResult<T>> send_on(detail::SenderHandle<T> self, T value) {
        detail::ChannelState<T>& state = *self.state();
        std::optional<SendResult<T>> result;
        co_await detail::park_until(state, state.sender_lot(),
                                    [&](detail::Parked* entry) { return state.offer(entry, value, result); });
        co_return std::move(*result);
    }

    detail::SenderHandle<T> handle_;
};

template <typename T>
class UnboundedSender {
public:
    // Never waits; fails only when the receiver is gone (SendError::closed).
    SendResult<T> send(T value) const { return handle_.try_send(value); }
    bool is_closed() const { return handle_.is_closed(); }

private:
    template <typename U>
    friend std::pair<UnboundedSender<U>, Receiver<U>> make_unbounded_channel();
    explicit UnboundedSender(std::shared_ptr<detail::ChannelState<T>> state) : handle_(std::move(state)) {}

    detail::SenderHandle<T> handle_;
};

template <typename T>
class Receiver {
public:
    Receiver(Receiver&& other) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
        if (this != &other) {
            close();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { close(); }

    // The next value; none once every sender is gone and nothing is queued.
    Task<std::optional<T>> recv() { return recv_on(state_); }

    // The next value if one is queued; never waits. Takes batches without a wake-up per value.
    std::optional<T> try_recv() {
        std::lock_guard lock(state_->mutex);
        return state_->pop();
    }

    // Every sender is gone and every value taken: recv() gives none from now on.
    bool is_closed() const {
        std::lock_guard lock(state_->mutex);
        return state_->is_drained();
    }

    // From now on every value sent and the last sender's going also notify `wake`; notifies it
    // at once when there is something to take already.
    void watch(const Notify& wake) {
        std::lock_guard lock(state_->mutex);
        state_->set_watcher(wake);
    }

private:
    template <typename U>
    friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t capacity);
    template <typename U>
    friend std::pair<UnboundedSender<U>, Receiver<U>> make_unbounded_channel();
    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

    static Task<std::optional<T>> recv_on(std::shared_ptr<detail::ChannelState<T>> state) {
        std::optional<T> value;
        co_await detail::park_until(*state, state->receiver_lot(), [&](detail::Parked*) {
            if (std::optional<T> next = state->pop()) value.emplace(std::move(*next));
            return value.has_value() || state->senders_gone() || state->receiver_gone();
        });
        co_return std::move(value);
    }

    void close() {
        if (!state_) return;
        const std::shared_ptr<detail::ChannelState<T>> state = std::move(state_);
        detail::Ring<T> dropped;  // destroyed after the mutex is released
        std::lock_guard lock(state->mutex);
        dropped = state->close_receiver();
    }

    std::shared_ptr<detail::ChannelState<T>> state_;
};

// A channel that holds at most `capacity` (at least 1) values.
template <typename T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity) {
    assert(capacity > 0);
    auto state = std::make_shared<detail::ChannelState<T>>(capacity);
    return {Sender<T>(state), Receiver<T>(state)};
}

// A channel without a bound: for few values from places that must never wait.
template <typename T>
std::pair<UnboundedSender<T>, Receiver<T>> make_unbounded_channel() {
    auto state = std::make_shared<detail::ChannelState<T>>(std::numeric_limits<std::size_t>::max());
    return {UnboundedSender<T>(state), Receiver<T>(state)};
}

}  // namespace veskaloom::async
