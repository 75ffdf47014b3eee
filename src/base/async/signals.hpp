#pragma once
// SignalStream: process signals (SIGINT, SIGTERM, ...) as values on a loop, one per delivery.
// While a stream lives, the signals it listens to no longer end the process; when it goes, they
// get their default action back.
//
// Threads: made, used and destroyed on its loop's thread.

#include <initializer_list>
#include <memory>
#include <optional>

#include "base/async/channel.hpp"
#include "base/async/executor.hpp"
#include "base/async/notify.hpp"
#include "base/result.hpp"

namespace veskaloom::async {

namespace detail {
class SignalListener;
}

class SignalStream {
public:
    // Listens for `signals` on `executor`'s loop; fails with the first that cannot be caught.
    static Result<SignalStream> listen(const Executor& executor, std::initializer_list<int> signals);

    SignalStream(SignalStream&&) noexcept;
    SignalStream& operator=(SignalStream&&) noexcept;
    ~SignalStream();

    // The next signal that came.
    Task<int> next();
    // A signal that came and was not taken yet, without waiting.
    std::optional<int> try_next() { return received_.try_recv(); }
    // Every signal also notifies `wake` (see FairSelect).
    void watch(const Notify& wake) { received_.watch(wake); }

private:
    SignalStream(std::shared_ptr<detail::SignalListener> listener, Receiver<int> received);

    std::shared_ptr<detail::SignalListener> listener_;
    Receiver<int> received_;
};

}  // namespace veskaloom::async
