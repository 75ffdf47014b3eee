#pragma once
// One-shot: one value from one sender to one receiver, such as the reply to a request or the
// result of a blocking job.
//
//   auto [reply, answer] = make_oneshot<Snapshot>();
//
// A sender dropped without sending reads as "gone" (recv() gives none), so a request whose
// handler fails or ends never leaves its asker waiting. Threads and close rules are those of
// channel.hpp: send() from any thread; the receiver belongs to one task or thread.

#include <optional>
#include <utility>

#include "base/async/channel.hpp"

namespace veskaloom::async {

template <typename T>
class OneShotReceiver;

template <typename T>
class OneShotSender {
public:
    OneShotSender(OneShotSender&&) noexcept = default;
    OneShotSender& operator=(OneShotSender&&) noexcept = default;
    OneShotSender(const OneShotSender&) = delete;
    OneShotSender& operator=(const OneShotSender&) = delete;

    // Sends the one value. SendError::closed: the receiver is gone, or a value was sent already.
    SendResult<T> send(T value) {
        if (!sender_) return SendResult<T>::rejected(SendError::closed, std::move(value));
        SendResult<T> result = sender_->try_send(std::move(value));
        sender_.reset();
        return result;
    }
    // The receiver is gone (or the value was sent).
    bool is_closed() const { return !sender_ || sender_->is_closed(); }

private:
    template <typename U>
    friend std::pair<OneShotSender<U>, OneShotReceiver<U>> make_oneshot();
    explicit OneShotSender(Sender<T> sender) : sender_(std::move(sender)) {}

    std::optional<Sender<T>> sender_;
};

template <typename T>
class OneShotReceiver {
public:
    // The value, or none when the sender went without sending.
    Task<std::optional<T>> recv() { return receiver_.recv(); }
    std::optional<T> try_recv() { return receiver_.try_recv(); }
    // Nothing more will come: the value was taken, or the sender is gone.
    bool is_closed() const { return receiver_.is_closed(); }
    void watch(const Notify& wake) { receiver_.watch(wake); }

private:
    template <typename U>
    friend std::pair<OneShotSender<U>, OneShotReceiver<U>> make_oneshot();
    explicit OneShotReceiver(Receiver<T> receiver) : receiver_(std::move(receiver)) {}

    Receiver<T> receiver_;
};

template <typename T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> make_oneshot() {
    auto [sender, receiver] = make_channel<T>(1);
    return {OneShotSender<T>(std::move(sender)), OneShotReceiver<T>(std::move(receiver))};
}

}  // namespace veskaloom::async
